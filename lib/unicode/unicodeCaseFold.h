/*
 * Simple case folding of one UTF-16 unit, by a two-level table: the unit's high byte picks a
 * page of 256 folded units, and units of pages without a table (surrogates among them) fold
 * to themselves. The table covers Latin, Greek, Cyrillic, Armenian, Georgian, the Latin and
 * Greek extensions, letter-like symbols, enclosed letters, Glagolitic and Coptic, and the
 * full-width forms; it folds one unit to one unit, so "ß" stays "ß".
 */
#pragma once

extern "C" {
extern const char16_t *const UnicodeCaseFoldPages[256];

char16_t UnicodeSimpleCaseFold(char16_t unit);
}
