// The one form in which hosts are compared with the host lists, so that
// every way of writing a name that reaches the same site meets the same
// entries: "Black.Example." is "black.example", and a name written in its
// own script is the IDNA A-label ("xn--...") that browsers send.
#pragma once

#include <string>

enum EHostText { EHT_UTF8, EHT_ANSI };

// `host` (without port) with ASCII letters lower-cased and one final "."
// removed; a name holding a byte above 0x7F becomes its A-label, read as
// UTF-8 (a request head) or in the ANSI code page (a list file). A name that
// is no valid international name is kept as it is otherwise: it matches no
// A-label entry. A pure ASCII name costs no conversion at all.
std::string CanonicalHostKey(const std::string& host, EHostText encoding);
