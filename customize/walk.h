// The panel walk: lists the panels of an open panel file and recolours the
// records of one panel (control, attribute, field-table and scrollbar
// records), writing back what changed and flushing the file once per changed
// panel. Messages are whole lines on standard output.
#pragma once

#include <cstdint>

#include "customize/panel_layout.h"

inline constexpr int kPanelNameLength = panel::kNameSize;

// Results of recolour_panel: recoloured (its name printed), left alone (a
// kind other than "p"/"s"; nothing printed), failed at a step (its message
// printed).
inline constexpr std::int16_t kPanelRecoloured = 0;
inline constexpr std::int16_t kPanelLeftAlone = 1;
inline constexpr std::int16_t kPanelFailed = -1;

// Result of recolour_field_tables when the file could not give a group record.
inline constexpr std::int16_t kFieldReadError = -2;

// Panel n of the file: 0 with its 4-byte name copied to `name`, 1 when there
// is no such panel (or the list could not be built, after printing "Error
// reading next index record"). n == 0 builds the list.
std::int16_t get_panel_name(std::int16_t handle, std::int16_t n, std::uint8_t* name);

// True when the last list build failed ("Error reading next index record").
bool panel_list_failed();

// The record manager's result at the step where recolour_panel last failed
// (kPfReadNoData for a field table the file could not give).
std::int16_t panel_failure();

// Recolours the panel named by the 4 bytes at `name` with the rules of the
// command line. kPanelRecoloured, kPanelLeftAlone (kind other than "p"/"s"),
// or negative after a failed step, whose message has been printed: the
// caller ends the run at once without flushing or closing.
std::int16_t recolour_panel(std::int16_t handle, int argc, const char* const* argv, const std::uint8_t* name);

// Recolours, in place in the cache, the attribute bytes of the panel's field
// table (group records 55 .. 110). 0 when a byte was matched or the walk
// stopped at a missing or unusable group record; 1 when it went through the
// whole range without a match; kFieldReadError when a group record could not
// be read for an operating-system reason (the walk stops there).
std::int16_t recolour_field_tables(std::int16_t handle, const std::uint8_t* name, int argc,
                                   const char* const* argv);
