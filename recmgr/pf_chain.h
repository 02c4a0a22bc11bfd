// Inside the record manager: the table of an open file's index chain that
// lets a key search halve instead of walking the chain.
//
// For each open file the table holds, in chain order, the buffer of every
// index block and the greatest key that block or any before it ends with. It
// is a cache: a search uses it only while it still describes the chain
// exactly, and otherwise walks the chain as before and builds it again. Every
// operation that changes an index block says so here.
#pragma once

#include <cstdint>

// The entries (and so the fill) of the index block in buffer `bufno` changed;
// the chain's links did not. Checked again at the next search.
void pf_chain_entries_changed(std::int16_t bufno);

// The tables (one bit each) that know the keys of the index block in buffer
// `bufno` to ascend strictly: taken just before a change that keeps
// ascending keys ascending (one entry inserted between a smaller and a
// greater key, or one entry removed) and handed back to pf_chain_keep_ascent
// just after it, so that those tables know it still.
std::uint8_t pf_chain_ascent(std::int16_t bufno);
void pf_chain_keep_ascent(std::int16_t bufno, std::uint8_t tables);

// The chain of `handle` may have changed (a block linked in, a block number
// given to a new block): built again at the next search. A handle of -1
// stands for every file.
void pf_chain_relinked(std::int16_t handle);

// The search by the plain walk along the chain from block 0, which the table
// stands in for: the same results and outputs as pf_search. For tests.
std::int16_t pf_search_walk(std::int16_t handle, const std::uint8_t* key, std::int16_t* bufno,
                            std::int16_t* offset);
