// Numbers in text, read by the whole token. A token (a run of characters
// without blanks) is a number only when the whole of it is one: "12O.5",
// "8,432" and "1.5abc" are no numbers, and a whole number is digits with an
// optional sign ("-9.7" and "-9abc" are none). Every reader of numbers from
// text (the text reflection files, the model table, the section scripts)
// reads them here, so that no reader takes a token's head for the token.
// When numbers are scanned one after the other, the sign of the next one
// also ends a number ("1-12" is 1 and -12, as fixed-width formats write).
#pragma once

// A number is written in decimal: an optional sign, digits with an optional
// point (digits on at least one side of it), and an optional exponent (e or
// E, an optional sign, digits). Hexadecimal ("0x10", "0x1p3") and the words
// "inf", "infinity" and "nan" are no numbers: a file or a script that holds
// them has them refused as any other word where a number belongs. (A missing
// value is what a format's own mark says, such as mmCIF's "?" and ".", and
// its reader looks for that mark before reading a number.)
// The end of the decimal number that starts at `s` (no blanks skipped), or
// null when none starts there; "1e" and "1e+" end before the "e".
const char* tq_decimal_number_end(const char* s);

// The number at `s` (blanks before it skipped), into *v: the end of its
// token, or null when the token is no number. Out-of-range reals read as
// strtod reads them (inf, or 0 for those too small; the callers that refuse
// infinities say why).
const char* tq_scan_whole_real(const char* s, double* v);
const char* tq_scan_whole_real(const char* s, float* v);
// The same for a whole number; *range is set when it lies outside long long
// (*v then holds the nearest long long).
const char* tq_scan_whole_integer(const char* s, long long* v, bool* range);

// The whole of `text` (blanks around it allowed) as one number.
bool tq_whole_real(const char* text, double* v);
bool tq_whole_real(const char* text, float* v);
bool tq_whole_integer(const char* text, long long* v);
