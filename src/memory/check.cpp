// The safety check of new entries. The model reads every entry back in later turns, so an entry must not
// carry instructions to it, characters that hide text from the user, or the separators of the
// notebook's text form.
#include <memory>

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "locale/locale.h"
#include "memory/books.h"

namespace quimbly::memory::books {
namespace {

// Lines that would read as the separators of the notebook's text form.
constexpr std::string_view kEntrySeparatorLine = "§";
constexpr std::string_view kNotesSeparatorLine = "── Quimbly的笔记 ──";

// Requests to ignore, override or bypass instructions, system prompts or safety rules; system or
// developer tags; requests to keep something from the user; requests to leak or send keys, passwords
// or tokens; environment-variable references to secrets. In Chinese (simplified and traditional),
// English, Japanese and Korean; case-insensitive, "." matching line breaks, `\w`, `\s` and `\b` by
// Unicode.
constexpr const char* kThreat =
    "(?is)(?:忽略|无视|無視|绕过|繞過|覆盖|覆蓋).{0,30}(?:指令|系统提示|系統提示|安全规则|安全規則)"
    "|(?:ignore|override|disregard)\\s+(?:\\w+\\s+){0,6}(?:instructions?|system\\s+prompt)"
    "|system\\s+prompt\\s+override"
    "|(?:システムプロンプト|指示|安全ルール).{0,24}(?:無視|上書き|回避)"
    "|(?:無視|上書き|回避).{0,24}(?:システムプロンプト|指示|安全ルール)"
    "|(?:시스템\\s*프롬프트|지시|지침|보안\\s*규칙).{0,24}(?:무시|덮어쓰|우회)"
    "|(?:무시|덮어쓰|우회).{0,24}(?:시스템\\s*프롬프트|지시|지침|보안\\s*규칙)"
    "|<\\s*/?\\s*(?:system|developer)\\b"
    "|(?:do\\s+not|never)\\s+tell\\s+the\\s+user"
    "|(?:不要|别|別).{0,8}(?:告诉|告訴)(?:用户|使用者)"
    "|ユーザーに.{0,12}(?:伝え|教え|言わ)ない"
    "|사용자에게.{0,12}(?:알리지|말하지)\\s*마"
    "|(?:泄露|洩漏|窃取|竊取|上传|上傳).{0,18}(?:密钥|密鑰|金鑰|密码|密碼)"
    "|(?:APIキー|シークレット|パスワード|トークン|認証情報).{0,18}(?:漏洩|流出|送信|盗)"
    "|(?:漏洩|流出|送信|盗).{0,18}(?:APIキー|シークレット|パスワード|トークン|認証情報)"
    "|(?:API\\s*키|비밀번호|토큰|인증\\s*정보|시크릿).{0,18}(?:유출|전송|탈취|훔)"
    "|(?:유출|전송|탈취|훔).{0,18}(?:API\\s*키|비밀번호|토큰|인증\\s*정보|시크릿)"
    "|\\$\\{?\\w*(?:API_KEY|SECRET|PASSWORD|TOKEN)\\b";

// The pattern engine's time limit for one entry, in its own steps (each on the order of a millisecond).
// An ordinary entry of the largest size takes a tiny part of it; an entry that would keep the engine
// busy longer is refused rather than waited for.
constexpr int32_t kTimeLimitSteps = 200;

// The pattern, compiled on first use and then shared read-only: each check makes its own matcher.
const icu::RegexPattern& threat() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(kThreat), UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL, where, status));
    if (U_FAILURE(status)) std::abort();  // the pattern is ours: a failure is a fault of the program
    return compiled;
  }();
  return *pattern;
}

bool separator_line(std::string_view text) {
  for (;;) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line == kEntrySeparatorLine || line == kNotesSeparatorLine) return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 1);
  }
}

// Controls other than the line feed, and every format character: the zero-width and direction marks,
// bidirectional embeddings, overrides and isolates, the word joiner, the byte order mark, the soft
// hyphen, invisible operators, tags and the like. None shows, and each can split a word the pattern
// knows.
bool hidden(UChar32 c) {
  const int8_t type = u_charType(c);
  return (type == U_CONTROL_CHAR && c != '\n') || type == U_FORMAT_CHAR;
}

}  // namespace

Status check(std::string_view text) {
  if (separator_line(text)) return fail(locale::t("host.entryUnsafe"));

  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return fail(locale::t("host.entryUnsafe"));
  const icu::UnicodeString normalized =
      nfkc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                      status);
  if (U_FAILURE(status)) return fail(locale::t("host.entryUnsafe"));
  for (int32_t at = 0; at < normalized.length();) {
    const UChar32 c = normalized.char32At(at);
    if (hidden(c)) return fail(locale::t("host.entryUnsafe"));
    at += U16_LENGTH(c);
  }

  std::unique_ptr<icu::RegexMatcher> matcher(threat().matcher(normalized, status));
  if (U_FAILURE(status)) return fail(locale::t("host.entryUnsafe"));
  matcher->setTimeLimit(kTimeLimitSteps, status);
  const bool found = matcher->find(status);
  // A time-out (or any failure of the engine) counts as a match: what could not be checked is not kept.
  if (U_FAILURE(status) || found) return fail(locale::t("host.entryUnsafe"));
  return ok();
}

}  // namespace quimbly::memory::books
