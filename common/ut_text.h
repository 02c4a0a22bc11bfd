// Outside text (file names, words of a command line) put on one line of
// output that a terminal may show: no control character reaches the
// terminal, and the line stays one line.
//
// Tab, newline and carriage return are written \t \n \r, any other control
// character (below 0x20, and 0x7F) \xHH; bytes from 0x80 are left as they
// are, for UTF-8 names. With `backslash`, a backslash is written \\ too, so
// that the text can be read back (TSV cells); without it, text that already
// holds escapes (a panel name shown as \xHH) keeps them as they are.
#pragma once

#include <string>
#include <string_view>

std::string ut_line_text(std::string_view text, bool backslash = false);
