/*
 * Orders dotted version texts by cutting one part off each per round until both are used up or a
 * part differs. "6.7.1" against "6.7" ties twice, then compares 1 with 0 and gives 1.
 */
#include "ferun/namespace.h"

#include <charconv>

namespace Ferun {

int CompareVersionTexts(std::string_view a, std::string_view b)
{
   while (!a.empty() || !b.empty()) {
      size_t da = a.find('.');
      size_t db = b.find('.');
      std::string_view pa = a.substr(0, da);
      std::string_view pb = b.substr(0, db);
      a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
      b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
      unsigned long long na = 0, nb = 0;
      auto ra = std::from_chars(pa.data(), pa.data() + pa.size(), na);
      auto rb = std::from_chars(pb.data(), pb.data() + pb.size(), nb);
      // A part is numeric only if from_chars consumes all of it, so "1a", or a number too large
      // for the type, is compared as text.
      bool numA = pa.empty() || (ra.ec == std::errc() && ra.ptr == pa.data() + pa.size());
      bool numB = pb.empty() || (rb.ec == std::errc() && rb.ptr == pb.data() + pb.size());
      if (numA && numB) {
         if (na != nb) {
            return na < nb ? -1 : 1;
         }
      } else {
         int c = pa.compare(pb);
         if (c != 0) {
            return c < 0 ? -1 : 1;
         }
      }
   }
   return 0;
}

} // namespace Ferun
