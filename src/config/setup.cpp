/*
 * Translates flavour words to values and back through one table, so both directions agree, and
 * matches pack words directly.
 */
#include "config/setup.h"

namespace ulvane {

namespace {

struct FlavourKeyword {
  Flavour flavour;
  const char* keyword;
};

constexpr FlavourKeyword kFlavourKeywords[] = {
    {Flavour::kNormal, "normal"}, {Flavour::kCrash, "crash"},         {Flavour::kHold, "hold"},
    {Flavour::kDirect, "direct"}, {Flavour::kImmediate, "immediate"},
};

}  // namespace

bool parse_flavour(std::string_view keyword, Flavour& out) {
  for (const FlavourKeyword& f : kFlavourKeywords) {
    if (keyword == f.keyword) {
      out = f.flavour;
      return true;
    }
  }
  // An unknown word leaves out untouched.
  return false;
}

const char* flavour_keyword(Flavour flavour) {
  for (const FlavourKeyword& f : kFlavourKeywords) {
    if (f.flavour == flavour) return f.keyword;
  }
  // Reached only by a value outside the table; it reads as "normal", so that entry must stay
  // first.
  return kFlavourKeywords[0].keyword;
}

bool parse_pack(std::string_view keyword, Pack& out) {
  if (keyword == "none") {
    out = Pack::kNone;
    return true;
  }
  if (keyword == "zip") {
    out = Pack::kZip;
    return true;
  }
  // "ZIP" ends here too, since case counts, and out keeps its value.
  return false;
}

}  // namespace ulvane
