/*
 * The console defaults of the user-interaction callbacks.
 *
 * Captions and prompts are localised texts; a prompt that carries a number is formatted over a
 * captured argument array (misc/text/msgfmt.h), so a translation whose conversions do not match
 * falls back to the English prompt instead of reading an argument that is not there.
 *
 * The question and hint loops must end when standard input ends: the question then takes its
 * last choice, the hint Cancel when it was offered, else OK. The message box of the post is
 * shown as text on standard output.
 */
#include "user/msgInt.h"

#include "base/utilMem.h"
#include "misc/host/productState.h"
#include "misc/text/msgfmt.h"
#include "string/str.h"
#include "string/strutil.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kCaptions[] = {
   "@&!*@*@(msg.msg.info)Information",
   "@&!*@*@(msg.msg.info)Information",
   "@&!*@*@(msg.msg.warning)Warning",
   "@&!*@*@(msg.msg.error)Error",
   "@&!*@*@(msg.msg.configEditor)Configuration editor",
   nullptr,
   nullptr,
   nullptr,
   "@&!*@*@(msg.msg.homePageInfo)Home page information",
};

constexpr const char kQuestion[] = "@&!*@*@(msg.msg.question)Question";
constexpr const char kHint[] = "@&!*@*@(msg.msg.hint)Hint";
constexpr const char kChooseNumber[] = "@&!*@*@(msg.msg.chooseNumber)Select a number from 0-%d: ";
constexpr const char kOk[] = "@&!*@*@(button.ok)OK";
constexpr const char kCancel[] = "@&!*@*@(button.cancel)Cancel";

/* Longest line read as an answer to a question, with its NUL. */
constexpr int kAnswerLineSize = 1024;
/* The progress line: its width, and how much of the progress text it shows. */
constexpr int kProgressWidth = 79;
constexpr int kProgressTextShown = 64;

char gProgressText[kProgressWidth + 1];

__attribute__((format(printf, 1, 2)))
void Print(const char *fmt, ...) {
   va_list va;
   va_start(va, fmt);
   char *text = Str_VAllocPrintf(nullptr, fmt, va);
   va_end(va);
   if (text == nullptr) {
      Mem_PanicOutOfMemory();
   }
   fputs(text, stdout);
   Mem_Free(text);
}

/* "\n\n<product> <caption>:\n<text>\n" with the caption localised. */
void PrintHeader(const char *captionId, const char *text) {
   char *caption = Msg_LocalizeCopy(captionId);
   Print("\n\n%s %s:\n%s\n", Product_GetName(), caption, text);
   Mem_Free(caption);
}

/* The localised number prompt, formatted with the highest number that may be chosen. */
void PrintPrompt(int highest) {
   MsgFmtArg arg = {};
   arg.type = MSGFMT_ARG_INT32;
   arg.v.signed32 = highest;
   char *localized = Msg_LocalizeCopy(kChooseNumber);
   char *prompt = MsgFmt_Asprintf(nullptr, localized, &arg, 1);
   if (prompt == nullptr) {
      prompt = MsgFmt_Asprintf(nullptr, strchr(kChooseNumber, ')') + 1, &arg, 1);
   }
   Mem_Free(localized);
   if (prompt != nullptr) {
      fputs(prompt, stdout);
   }
   Mem_Free(prompt);
   fflush(stdout);
}

void PrintChoice(int number, const char *choiceId) {
   char *choice = Msg_LocalizeCopy(choiceId);
   Print("%d) %s\n", number, choice);
   Mem_Free(choice);
}

} // namespace

extern "C" {

void MsgDefaultPost(MsgSeverity severity, void *, const char *text) {
   const char *captionId = kCaptions[MSG_INFO];
   if (severity >= 0 && severity < static_cast<int>(sizeof kCaptions / sizeof kCaptions[0]) &&
       kCaptions[severity] != nullptr) {
      captionId = kCaptions[severity];
   }
   char *caption = Msg_LocalizeCopy(captionId);
   char *title = Str_AllocPrintfOrPanic(nullptr, "%s %s", Product_GetName(), caption);
   Print("\n\n%s:\n%s\n", title, text);
   fflush(stdout);
   Mem_Free(title);
   Mem_Free(caption);
}

int MsgDefaultQuestion(const char *const *choices, void *, void *, const char *text) {
   PrintHeader(kQuestion, text);
   int count = 0;
   for (; choices != nullptr && choices[count] != nullptr; count++) {
      Print("%d) %s\n", count, choices[count]);
   }
   Print("\n");
   if (count == 0) {
      fflush(stdout);
      return -1; /* nothing can be chosen */
   }

   for (;;) {
      PrintPrompt(count - 1);
      char line[kAnswerLineSize];
      if (fgets(line, sizeof line, stdin) == nullptr) {
         Print("\n");
         fflush(stdout);
         return count - 1;
      }
      Print("\n");
      const char *p = line;
      uint32_t number;
      if (Str_ParseDecimalUint(&number, &p)) {
         p += strspn(p, " \t\r");
         if (*p == '\n' && number < static_cast<uint32_t>(count)) {
            fflush(stdout);
            return static_cast<int>(number);
         }
      }
   }
}

int MsgDefaultHint(int kind, void *, const char *text) {
   /* Only the OK-and-Cancel kind offers Cancel; every other kind is a plain OK. */
   bool offersCancel = kind == MSG_HINT_OK_CANCEL;
   int atEnd = offersCancel ? MSG_HINT_ANSWER_CANCEL : MSG_HINT_ANSWER_OK;
   PrintHeader(kHint, text);
   PrintChoice(MSG_HINT_ANSWER_OK, kOk);
   if (offersCancel) {
      PrintChoice(MSG_HINT_ANSWER_CANCEL, kCancel);
   }
   int highest = offersCancel ? MSG_HINT_ANSWER_CANCEL : MSG_HINT_ANSWER_OK;

   for (;;) {
      PrintPrompt(highest);
      int number = -1;
      int read = scanf("%d", &number);
      int c;
      do {
         c = getchar();
      } while (c != EOF && c != '\n');
      if (read == EOF) {
         return atEnd;
      }
      if (read == 1 && number >= 0 && number <= highest) {
         return number;
      }
      if (c == EOF) {
         return atEnd;
      }
   }
}

int MsgDefaultProgress(void *, const char *text, int percent) {
   MsgLock();
   if (percent < 0) {
      Str_FormatTruncating(gProgressText, sizeof gProgressText, "%s", text != nullptr ? text : "");
   }
   char line[kProgressWidth + 1];
   Str_FormatTruncating(line, sizeof line, "%.*s (%d%%)", kProgressTextShown, gProgressText,
                        percent);
   MsgUnlock();
   Print("\r%-*.*s", kProgressWidth, kProgressWidth, line);
   if (percent > 100) {
      Print("\n");
   }
   fflush(stdout);
   return 0;
}

}
