// The one form in which hosts are compared with the host lists, so that
// every way of writing a name that reaches the same site meets the same
// entries: "Black.Example." is "black.example", a name written in its own
// script is the IDNA A-label ("xn--...") that browsers send, and an address
// is the text a browser makes of it, whatever spelling reached it
// ("2130706433", "0x7f.1" and "::ffff:127.0.0.1" are all "127.0.0.1").
#pragma once

#include <string>

enum EHostText { EHT_UTF8, EHT_ANSI };

// `host` (without port, an IPv6 address without brackets) in its canonical
// form, read up to a NUL byte as the resolver reads it:
//  - ASCII letters lower-cased and one final "." removed;
//  - a name holding a byte above 0x7F becomes its A-label, read as UTF-8 (a
//    request head) or in the ANSI code page (a list file); one final "." of
//    the A-label goes too (a final ideographic full stop maps to one). A name that is no valid
//    international name, or whose A-label would hold a byte no host name
//    holds (U+2100 maps to "a/c"), is kept as it is otherwise: it matches no
//    A-label entry;
//  - a name whose last label is a number (decimal, octal with a leading "0",
//    hex with "0x") is read as browsers read it: one to four numbers between
//    the dots, the last filling the bytes left, and becomes dotted decimal
//    ("127.1" is "127.0.0.1"). When the numbers don't make an address (a part
//    above 255, "08", five parts) the lower-cased text stays: it names no
//    server a browser would reach, and matches no address entry by chance;
//  - a name holding ":" is an IPv6 address: its shortest text (lower-case
//    hex, "::" for the longest run of two or more zero groups, the first of
//    equal runs), or the dotted IPv4 address of an IPv4-mapped one
//    ("::ffff:7f00:1" is "127.0.0.1"). Text that is no address (a zone
//    "%eth0", brackets) stays lower-cased.
// A pure ASCII name that is no address costs one copy and two passes over it.
std::string CanonicalHostKey(const std::string& host, EHostText encoding);
