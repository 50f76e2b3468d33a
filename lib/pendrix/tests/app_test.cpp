/*
 * The runtime application: usable before initialisation, initialised once.
 */
#include "pendrix/app.h"

#include <gtest/gtest.h>

#include "pendrix/captureSink.h"
#include "pendrix/exception.h"

namespace {

using namespace Pendrix::Service;

/* The application is process-wide, so its whole life is one test. */
TEST(AppTest, UsableBeforeInitAndInitialisedOnce)
{
   // This handle is fetched before InitApp and reused after it, so the later checks show that
   // initialisation changes the existing application rather than replacing it.
   Pendrix::Ref<App> app = GetApp();
   EXPECT_EQ(GetApp(), app);
   EXPECT_FALSE(app->IsInitialized());
   EXPECT_FALSE(app->GetConfig());
   EXPECT_EQ(app->GetLogger().get(), &*Logger::sDefaultLogger);
   EXPECT_EQ(app->GetThreadPool(), app->GetScheduler()->GetThreadPool());
   EXPECT_EQ(app->GetThreadPool()->GetThreadCount(), App::kWorkerThreads);
   {
      ScopedLogCapture capture;
      // %1 takes the first argument. The captured line lacks the trailing newline that the format
      // carries.
      app->GetLogger()->Log(kLogPanic, "%1: Free NFC Ticket.\n", "GrixZylAccess_FreeNfcTicket");
      EXPECT_EQ(capture->GetLines(), std::vector<std::string>{"GrixZylAccess_FreeNfcTicket: Free NFC Ticket."});
   }

   Pendrix::Ref<Config> config = CreateScratchConfig();
   EXPECT_FALSE(config->Get("any").has_value());
   // Set before InitApp, so reading "value" through the application later shows that it uses the
   // configuration it was given.
   config->Set("any", "value");
   InitApp(config);
   EXPECT_TRUE(app->IsInitialized());
   EXPECT_EQ(app->GetConfig(), config);
   EXPECT_EQ(app->GetConfig()->Get("any"), "value");

   // The second call passes a different configuration, so the check after it would notice if the
   // refused call had still replaced the first one.
   EXPECT_THROW(InitApp(CreateScratchConfig()), Pendrix::AlreadyInitializedException);
   EXPECT_EQ(app->GetConfig(), config) << "a refused initialisation changes nothing";
}

} // namespace
