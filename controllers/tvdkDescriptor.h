/*
 * A disk's text descriptor as downloaded, and its disk database: the lines that, white space
 * removed at both ends, begin with "ddb." and hold a "=" (key: the text between "ddb." and the
 * first "=", value: the text after it, both trimmed; a value of two or more characters that
 * starts and ends with a double quote loses both quotes). A later line of a key wins.
 *
 * ApplyDDBChanges rewrites the text: every line that is not a "ddb." line stays in its order,
 * then the merged entries (the changes over the old ones; nothing is removed) follow sorted by
 * key, one `ddb.<key> = "<value>"` line each. A change whose key or value holds a carriage
 * return or a line feed, or whose key holds "=", would write other lines than its own: it is
 * refused with KltSdkClient::KltSdkException before anything changes.
 *
 * Lines are split at line feeds; a text that ends in a line feed has no empty last line.
 */
#pragma once

#include <string>

#include "controllers/diskSpec.h"

namespace YoxRuveDodCommon::Util {

class TvdkDescriptor {
public:
   explicit TvdkDescriptor(std::string text) : mText(std::move(text)) {}

   void ParseDDB();
   void ApplyDDBChanges(const Controller::DiskDB &changes);

   const std::string &GetText() const { return mText; }
   const Controller::DiskDB &GetEntries() const { return mEntries; }

private:
   std::string mText;
   Controller::DiskDB mEntries;
};

} // namespace YoxRuveDodCommon::Util
