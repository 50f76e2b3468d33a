/*
 * Cancellation: requests count only with the switch on, each request is reported by exactly
 * one check, and a second request before a check replaces the message.
 */
#include <gtest/gtest.h>

#include <string>

#include "kltSdkClient/cancel.h"
#include "kltSdkClient/kltSdkException.h"
#include "pendrix/captureSink.h"

namespace {

/* The message of the exception CheckCancel raises, or empty when it passes. */
std::string Check()
{
   try {
      KltSdkClient::CheckCancel();
   } catch (const KltSdkClient::KltSdkException &e) {
      return e.GetMessage();
   }
   return {};
}

class Cancel : public testing::Test {
protected:
   void SetUp() override
   {
      Check(); /* report whatever an earlier test left requested */
   }
   void TearDown() override
   {
      KltSdkClient::SetCancelEnabled(false);
      Check();
   }
};

TEST_F(Cancel, SwitchOffIgnoresRequests)
{
   Pendrix::Service::ScopedLogCapture capture;
   ASSERT_FALSE(KltSdkClient::IsCancelEnabled());
   KltSdkClient::RequestCancel("Connection to server was lost.");
   EXPECT_EQ(Check(), "");
   EXPECT_TRUE(capture->GetLines().empty());
}

TEST_F(Cancel, EachRequestIsReportedOnce)
{
   Pendrix::Service::ScopedLogCapture capture;
   KltSdkClient::SetCancelEnabled(true);
   EXPECT_TRUE(KltSdkClient::IsCancelEnabled());
   KltSdkClient::RequestCancel("Connection to server was lost.");
   EXPECT_EQ(Check(), "Connection to server was lost.");
   EXPECT_EQ(Check(), "");
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{"Preparing to cancel, please wait..."});

   /* After a report, a new request behaves like the first. */
   KltSdkClient::RequestCancel("again");
   EXPECT_EQ(Check(), "again");
   EXPECT_EQ(Check(), "");
}

TEST_F(Cancel, SecondRequestBeforeACheckReplacesTheMessage)
{
   KltSdkClient::SetCancelEnabled(true);
   KltSdkClient::RequestCancel("first");
   KltSdkClient::RequestCancel("second");
   EXPECT_EQ(Check(), "second");
   EXPECT_EQ(Check(), "");
}

} // namespace
