/*
 * Checks the cookie store from three sides: the text form it is created from and written back to,
 * direct setting of cookies, and the Set-Cookie headers of a server. The text form must survive a
 * round trip, because a second store can be built from the first one's text. Path rules decide
 * which cookies go into the header for a request path. Input that could break out of the header is
 * refused with an exception, while a malformed Set-Cookie only yields false and leaves the store
 * as it was.
 */
#include "pendrix/cookie.h"

#include "pendrix/exception.h"

#include <gtest/gtest.h>

namespace {

using namespace Pendrix;
using Http::Cookie;
using Http::CreateCookieStore;

TEST(CookieStore, SessionCookieTextRoundTrips)
{
   // The quotes belong to the value: they are stored, written back and sent exactly as they came.
   const std::string text = "tarnex_soap_session=\"52a1c0de-77\";$Path=/";
   Ref<Http::CookieStore> store = CreateCookieStore(text);
   ASSERT_EQ(store->GetCookies().size(), 1u);
   EXPECT_EQ(store->GetCookies()[0], (Cookie{"tarnex_soap_session", "\"52a1c0de-77\"", "/"}));
   EXPECT_EQ(store->ToString(), text);
   EXPECT_EQ(store->GetCookieHeader("/sdk"), "tarnex_soap_session=\"52a1c0de-77\"");
   EXPECT_EQ(CreateCookieStore("")->ToString(), "");
}

TEST(CookieStore, SeveralCookiesAndAttributesRoundTrip)
{
   Ref<Http::CookieStore> store =
      CreateCookieStore("$Version=1; a=1;$Path=/; b=x=y; c=3 ; $Path=/folder;$Domain=.lab");
   // $Version yields no cookie and $Domain is accepted but not kept. $Path binds to the cookie
   // before it, so b has an empty path. Only the first '=' separates name from value, hence "x=y",
   // and the blank after "c=3" is dropped.
   std::vector<Cookie> expected{{"a", "1", "/"}, {"b", "x=y", ""}, {"c", "3", "/folder"}};
   EXPECT_EQ(store->GetCookies(), expected);
   EXPECT_EQ(CreateCookieStore(store->ToString())->GetCookies(), expected);
   EXPECT_EQ(store->GetCookieHeader("/folder/disk.tvdk?dsName=x"), "a=1; b=x=y; c=3");
   // A path matches whole segments: "/folder" covers "/folder/disk.tvdk" but not "/folders",
   // although that begins with the same letters. The cookie without a path is sent in all three
   // cases.
   EXPECT_EQ(store->GetCookieHeader("/folders"), "a=1; b=x=y");
   EXPECT_EQ(store->GetCookieHeader("/sdk"), "a=1; b=x=y");
}

TEST(CookieStore, RefusesTextsAndValuesThatWouldEscapeTheHeader)
{
   const char *texts[] = {
      "sid=abc\r\nX-Injected: 1", "sid=abc\ndef", "sid=a\x01", "justaname", "=value",
      "$Path=/", "sid=1;$Color=red", "bad name=1", "sid=1;$Path=relative", "s\"id=1",
   };
   for (const char *text : texts) {
      SCOPED_TRACE(text);
      EXPECT_THROW(CreateCookieStore(text), Exception);
   }

   // Starts empty, so the check after the refused calls proves that none of them left a cookie
   // behind.
   Ref<Http::CookieStore> store = CreateCookieStore("");
   const char *values[] = {"a;b", "a\rb", "a\nb", "a\tb\x7f", " lead", "trail "};
   for (const char *value : values) {
      SCOPED_TRACE(value);
      EXPECT_THROW(store->SetCookie("sid", value, "/"), Exception);
   }
   EXPECT_THROW(store->SetCookie("", "v", "/"), Exception);
   EXPECT_THROW(store->SetCookie("$Path", "v", "/"), Exception);
   EXPECT_THROW(store->SetCookie("a;b", "v", "/"), Exception);
   EXPECT_THROW(store->SetCookie("sid", "v", "/a;b"), Exception);
   EXPECT_TRUE(store->GetCookies().empty());

   try {
      store->SetCookie("sid", "a\r\nb", "/");
   } catch (const Exception &e) {
      EXPECT_NE(std::string(e.what()).find("CR or LF"), std::string::npos) << e.what();
   }
}

TEST(CookieStore, FollowsTheServersSetCookie)
{
   Ref<Http::CookieStore> store = CreateCookieStore("sid=old;$Path=/");
   EXPECT_TRUE(store->AddFromSetCookie("sid=new; Path=/; HttpOnly; Secure", "/sdk"));
   // Without a Path attribute the cookie gets the directory of the request path:
   // "/folder/dir/file" gives "/folder/dir". The sid above has the same name and path as the
   // stored one, so it replaces the value in place.
   EXPECT_TRUE(store->AddFromSetCookie("pref=1", "/folder/dir/file"));
   EXPECT_EQ(store->GetCookies(),
             (std::vector<Cookie>{{"sid", "new", "/"}, {"pref", "1", "/folder/dir"}}));

   // Max-Age=0 or an Expires in the past deletes the cookie, and the call still returns true
   // because the header was understood. The Path attribute, not the request path "/", selects the
   // cookie to delete.
   EXPECT_TRUE(store->AddFromSetCookie("pref=gone; Max-Age=0; Path=/folder/dir", "/"));
   EXPECT_TRUE(store->AddFromSetCookie("sid=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/", "/"));
   EXPECT_TRUE(store->GetCookies().empty());

   EXPECT_TRUE(store->AddFromSetCookie("later=1; Expires=Fri, 31 Dec 2100 23:59:59 GMT", "/"));
   EXPECT_EQ(store->GetCookies().size(), 1u);

   const char *malformed[] = {"novalue", "=v", "a b=1", "sid=1; Max-Age=soon", ""};
   for (const char *header : malformed) {
      SCOPED_TRACE(header);
      EXPECT_FALSE(store->AddFromSetCookie(header, "/"));
   }
   EXPECT_EQ(store->GetCookies().size(), 1u);
}

} // namespace
