/*
 * Exercises credential handling from raw input up to the store that keeps versioned keys in a
 * keychain and lists them in credentials.json. checked_key and endpoint clean and judge input, and
 * binding turns a service and address into the name under which versions are filed. The store
 * cases use a temporary directory and a simulated keychain, and compare the index with the
 * accounts the keychain really holds, since save, activated and clear have to change both.
 * Failures are injected by keychain operation or by file write step, and stay in force until they
 * are switched off.
 */
#include "companion/credentials.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "locale/locale.h"
#include "platform/sim/keychain.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::credentials {
namespace {

using Operation = platform::sim::Keychain::Operation;

std::string en(std::string_view key) { return locale::t_in("en", key); }

// The value of a result that must have succeeded.
template <class T>
T value_of(Result<T> result) {
  // An EXPECT, since ASSERT cannot be used in a function that returns a value. On failure the
  // caller gets T{} and its own comparison still runs.
  EXPECT_TRUE(result) << result.error();
  return result ? std::move(*result) : T{};
}

// Nanoseconds can hold values up to 2^128 - 1, for which std::to_string has no overload. Digits
// are taken from the low end and inserted at the front: 120 gives "0", then "20", then "120". The
// do-while makes zero come out as "0" and not as empty text.
std::string decimal_digits(Nanoseconds n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

class CredentialsTest : public testing::EnglishTest {};

// ---- Key, binding and address checks --------------------------------------------------------------

TEST_F(CredentialsTest, CheckedKeyTrimsAndRefusesEmptyLongAndControlCharacters) {
  struct Case {
    std::string name;
    std::string key;
    std::optional<std::string> accepted;  // none: "host.validKey"
  };
  // The limit applies after trimming: this text with a space on each side is 8194 long and is
  // accepted, while 8193 without any spaces is refused.
  const std::string max(8192, 'k');
  // Tabs and line breaks are trimmed at the ends but refused inside the key. The Delete row splits
  // its literal because a hex escape would otherwise run on through the letters a, b and c.
  const std::vector<Case> cases = {
      {"TrimsSpacesAndALineBreak", "  sk-abc\n", "sk-abc"},
      {"TrimsUnicodeSpaces", "\u3000sk-abc\u00a0", "sk-abc"},
      {"KeepsInnerSpaces", "sk abc def", "sk abc def"},
      {"KeepsNonAscii", "ключ-密钥", "ключ-密钥"},
      {"ExactlyTheLimit", " " + max + " ", max},
      {"Empty", "", std::nullopt},
      {"SpacesOnly", "  \t \n", std::nullopt},
      {"OneByteTooLong", max + "k", std::nullopt},
      {"InnerTab", "sk\tabc", std::nullopt},
      {"InnerLineBreak", "sk\nabc", std::nullopt},
      {"Delete", "sk\x7f" "abc", std::nullopt},
      {"C1Control", "sk\u0085abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = checked_key(c.key);
    if (c.accepted) {
      EXPECT_EQ(key, *c.accepted);
    } else {
      EXPECT_EQ(key, std::unexpected(en("host.validKey")));
      // The refused key is not part of the message.
      EXPECT_EQ(key.error().find("sk"), std::string::npos);
    }
  }
}

TEST_F(CredentialsTest, BindingHashesTheAddressWithoutTrailingSlashesAndNothingElse) {
  const std::string plain = binding("openai", "https://api.openai.com/v1");
  // The name is the service, a hyphen and the SHA-256 of the address in hex, so the address itself
  // cannot be read from an account name.
  EXPECT_EQ(plain, "openai-" + digest::sha256_hex("https://api.openai.com/v1"));
  EXPECT_EQ(binding("openai", "https://api.openai.com/v1/"), plain);
  EXPECT_EQ(binding("openai", "https://api.openai.com/v1///"), plain);
  EXPECT_EQ(binding("deepseek", "https://api.openai.com/v1"), "deepseek-" + digest::sha256_hex("https://api.openai.com/v1"));
  // Apart from trailing slashes the address is hashed as given, so a capital letter in the host
  // gives another binding. Two spellings of one address share their keys only if endpoint has
  // normalized them first.
  EXPECT_NE(binding("openai", "https://API.openai.com/v1"), plain);
  // SHA-256 of the empty text.
  EXPECT_EQ(binding("custom", "///"), "custom-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(CredentialsTest, EndpointNormalizesAddressesAndRefusesWhatIsNotSafe) {
  struct Case {
    std::string address;
    std::string result;  // the normalized address, or the message key
  };
  const std::vector<Case> cases = {
      {"https://api.openai.com/v1/", "https://api.openai.com/v1"},
      {"  https://api.openai.com/v1  ", "https://api.openai.com/v1"},
      {"HTTPS://API.OpenAI.COM/v1", "https://api.openai.com/v1"},
      {"https://api.openai.com:443/v1", "https://api.openai.com/v1"},
      {"https://api.openai.com:8443/v1", "https://api.openai.com:8443/v1"},
      {"https://api.openai.com", "https://api.openai.com"},
      {"https://api.openai.com/a/./b/../v1", "https://api.openai.com/a/v1"},
      {"http://127.0.0.1:11434/", "http://127.0.0.1:11434"},
      {"http://localhost:1234/v1", "http://localhost:1234/v1"},
      {"http://LOCALHOST/v1", "http://localhost/v1"},
      {"http://127.8.9.10/v1", "http://127.8.9.10/v1"},
      {"http://127.0.0.1:80/v1", "http://127.0.0.1/v1"},
      {"http://[::1]:11434/v1", "http://[::1]:11434/v1"},
      {"http://[0:0:0:0:0:0:0:1]/v1", "http://[::1]/v1"},
      // IPv4 written as browsers accept it is read as the same address, never as a host name.
      {"http://127.1/v1", "http://127.0.0.1/v1"},
      {"http://0x7f.1/v1", "http://127.0.0.1/v1"},
      {"http://2130706433/v1", "http://127.0.0.1/v1"},
      {"http://0177.0.0.1/v1", "http://127.0.0.1/v1"},
      {"https://3232235777/v1", "https://192.168.1.1/v1"},
      {"http://127.0.0.256/v1", "host.fullAddress"},
      {"http://1.2.3.4.5/v1", "host.fullAddress"},
      {"http://0x7g.1/v1", "host.fullAddress"},  // ends in a number, so it must be an address, and is none
      {"http://0x7g/v1", "host.needHttps"},      // no number: an ordinary (remote) host name
      // A host whose last label is not a number is a name, however it begins.
      {"http://127.0.0.1.example.com/v1", "host.needHttps"},
      {"https://1.2.3.4.example/v1", "https://1.2.3.4.example/v1"},
      // Hosts are percent-decoded and mapped to ASCII as browsers do.
      {"https://münchen.example/v1", "https://xn--mnchen-3ya.example/v1"},
      {"https://ex%41mple.com", "https://example.com"},
      {"http://１２７.０.０.１/v1", "http://127.0.0.1/v1"},
      {"http://127%2e0%2e0%2e1/v1", "http://127.0.0.1/v1"},
      {"http://2130706433./v1", "http://127.0.0.1/v1"},
      // Hosts that read as this computer only after the standard's host parsing are stored and sent as
      // the address itself, which no resolver is asked about.
      {"http://127.0.0.1./v1", "http://127.0.0.1/v1"},
      {"http://127\u30020.0.1\u3002/v1", "http://127.0.0.1/v1"},
      {"https://xn--a.example/v1", "host.fullAddress"},
      {"https://exa%00mple.com", "host.fullAddress"},
      {"https://good.com@evil.com/v1", "host.addressParts"},
      {"http://192.168.1.10:8080/v1", "host.needHttps"},
      {"http://10.0.0.1/v1", "host.needHttps"},
      {"http://api.openai.com/v1", "host.needHttps"},
      {"http://[::2]/v1", "host.needHttps"},
      {"ftp://127.0.0.1/v1", "host.needHttps"},
      {"https://user@api.openai.com/v1", "host.addressParts"},
      {"https://user:pw@api.openai.com/v1", "host.addressParts"},
      {"http://user@127.0.0.1/v1", "host.addressParts"},
      {"ftp://user@example.com/", "host.addressParts"},
      {"https://api.openai.com/v1?", "host.addressParts"},
      {"https://api.openai.com/v1?x=1", "host.addressParts"},
      {"https://api.openai.com/v1#", "host.addressParts"},
      {"mailto:someone@example.com", "host.addressParts"},
      {"api.openai.com/v1", "host.fullAddress"},
      {"", "host.fullAddress"},
      {"https://", "host.fullAddress"},
      {"https://api.openai.com:99999/v1", "host.fullAddress"},
      {"https://api.open ai.com/v1", "host.fullAddress"},
      {"https://api.openai.com\\@127.0.0.1/v1", "host.fullAddress"},
      {"http://127.0.0.1\t.evil.com/v1", "host.fullAddress"},
      {"https://api%2eopenai.com/v1", "https://api.openai.com/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto normalized = endpoint(c.address);
    // An accepted address starts with its scheme, so this prefix is enough to tell a message key
    // from a normalized address.
    if (c.result.starts_with("host.")) {
      EXPECT_EQ(normalized, std::unexpected(en(c.result)));
    } else {
      EXPECT_EQ(normalized, c.result);
    }
  }
}

// ---- The store ----------------------------------------------------------------------------------------

class StoreTest : public CredentialsTest {
 protected:
  // The thread test compares this with a sorted list, so the names have to come back in sorted
  // order.
  std::vector<std::string> items() const { return keychain.accounts(kService); }
  // A read that fails is recorded and gives an empty Index, so a lookup by binding right after it
  // finds no record either.
  Index read_index() const {
    auto index = Store::index(dir.path());
    EXPECT_TRUE(index) << index.error();
    return index ? *index : Index{};
  }
  // A missing file gives the same empty text as an empty file, so before and after can be compared
  // whether or not an index exists yet.
  std::string index_bytes() const {
    return std::filesystem::exists(dir / "credentials.json") ? testing::read_file(dir / "credentials.json") : "";
  }

  testing::TempDir dir;
  // The order of these three members matters: secrets is built over keychain and store over
  // secrets, and members are constructed in the order they are declared. Tests change keychain
  // directly and expect store to see it.
  platform::sim::Keychain keychain;
  SystemSecrets secrets{keychain};
  Store store{secrets};
  const std::string openai = binding("openai", "https://api.openai.com/v1");
  const json::Value draft = {{"service", "openai"}, {"model", "gpt"}};
};

TEST_F(StoreTest, SaveMakesAVersionReadBackByItsReference) {
  auto reference = store.save(dir.path(), openai, "  sk-one\n", draft, {});
  ASSERT_TRUE(reference) << reference.error();
  // "<binding>/<39 digits>-<pid>-<counter>"
  ASSERT_TRUE(reference->starts_with(openai + "/"));
  const std::string rest = reference->substr(openai.size() + 1);
  // 2^128 - 1 has 39 digits, so any time fits this width. Padding to a fixed width makes the
  // versions of a binding sort by time when compared as text.
  EXPECT_EQ(rest.find('-'), 39u);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '-'), 2);
  // The key went in with spaces and a line break around it; what is stored and read back is the
  // trimmed form.
  EXPECT_EQ(store.key(openai, *reference), "sk-one");

  const Index index = read_index();
  ASSERT_EQ(index.records.size(), 1u);
  const Record& record = index.records.at(openai);
  EXPECT_EQ(record.pending, *reference);
  EXPECT_EQ(record.retained, std::vector<std::string>{});
  EXPECT_EQ(record.accounts, std::vector<std::string>{*reference});
  EXPECT_EQ(record.draft, draft);
  // Strips the padding to compare the time in the reference with saved_at. For a time of 1234, the
  // first non-zero digit is at 35 and 39 - 35 = 4 characters are taken. Both values must come from
  // one reading of the clock.
  EXPECT_EQ(decimal_digits(record.saved_at), rest.substr(rest.find_first_not_of('0'), 39 - rest.find_first_not_of('0')));
  EXPECT_EQ(items(), std::vector<std::string>{*reference});
  // The index holds names and times, never a key.
  EXPECT_EQ(index_bytes().find("sk-one"), std::string::npos);
  EXPECT_EQ(value_of(store.pending(dir.path(), openai)), std::optional<std::string>(*reference));
  // A binding without a record has no pending version, which is an empty optional and not a
  // failure.
  EXPECT_EQ(value_of(store.pending(dir.path(), "other")), std::optional<std::string>());
}

TEST_F(StoreTest, KeyReadsNoneTheBindingsOwnItemAndOnlyVersionsOfTheBinding) {
  // The account is the bare binding without a version. An empty reference reads this item, and the
  // tests below create it the same way.
  ASSERT_TRUE(keychain.set_password(kService, openai, "sk-legacy"));
  EXPECT_EQ(store.key(openai, ""), "sk-legacy");
  EXPECT_EQ(store.key("deepseek-00", ""), "");  // no item: no key
  // A reference of the right shape whose item does not exist gives an empty key, just like a
  // binding with no item.
  EXPECT_EQ(store.key(openai, openai + "/000-1-1"), "");
  // Neither "none" nor another binding's reference touches the keychain, even a broken one.
  keychain.fail(Operation::get, std::string(platform::kKeychainUnavailable));
  EXPECT_EQ(store.key(openai, "none"), "");
  EXPECT_EQ(store.key(openai, "deepseek-00/000-1-1"), std::unexpected(std::string("Key 与当前服务地址不匹配")));
  // Starting with the binding's text is not enough: the slash must follow directly, or a binding
  // whose name merely extends this one would pass as its version.
  EXPECT_EQ(store.key(openai, openai + "x/000-1-1"), std::unexpected(std::string("Key 与当前服务地址不匹配")));
  EXPECT_EQ(store.key(openai, ""), std::unexpected(en("host.keychainOff")));
  keychain.fail(Operation::get, "D-Bus said no");
  // Any failure other than the unavailable one is reported with a general message, so the
  // keychain's own wording does not reach the user.
  EXPECT_EQ(store.key(openai, ""), std::unexpected(en("host.keychainRead")));
}

TEST_F(StoreTest, ASecondSaveReplacesAnUnusedPendingVersionButKeepsOnesInUse) {
  auto first = store.save(dir.path(), openai, "sk-one", draft, {});
  auto second = store.save(dir.path(), openai, "sk-two", draft, {});
  ASSERT_TRUE(first && second);
  // The last argument of save lists the accounts still in use. It was empty both times, so the
  // first version, pending but never activated, was removed from the keychain and the index by the
  // second save.
  EXPECT_EQ(items(), std::vector<std::string>{*second});
  EXPECT_EQ(read_index().records.at(openai).accounts, std::vector<std::string>{*second});
  EXPECT_EQ(read_index().records.at(openai).pending, *second);

  // A version that settings in force use survives later saves.
  auto third = store.save(dir.path(), openai, "sk-three", draft, {*second});
  ASSERT_TRUE(third);
  // The second version was pending just as the first had been, and the in-use list alone saved it.
  // Without that argument a running configuration would lose its key as soon as a new one was
  // saved.
  EXPECT_EQ(read_index().records.at(openai).accounts, (std::vector<std::string>{*second, *third}));
  EXPECT_EQ(store.key(openai, *second), "sk-two");
}

TEST_F(StoreTest, ActivationKeepsOnlyTheActivatedVersionAndDeletesTheBindingsOwnItem) {
  ASSERT_TRUE(keychain.set_password(kService, openai, "sk-legacy"));
  auto old_version = store.save(dir.path(), openai, "sk-old", draft, {});
  // Naming the old version as in use keeps it through this save, so activation starts with three
  // items: the bare binding's, the old version and the new one.
  auto new_version = store.save(dir.path(), openai, "sk-new", draft, {*old_version});
  ASSERT_TRUE(old_version && new_version);
  ASSERT_EQ(items().size(), 3u);

  // The in-use list now holds only the new version, so the other two items have no user left and
  // are deleted along with their entries.
  ASSERT_EQ(store.activated(dir.path(), openai, *new_version, {*new_version}), ok());
  const Record record = read_index().records.at(openai);
  EXPECT_EQ(record.retained, std::vector<std::string>{*new_version});
  EXPECT_EQ(record.accounts, std::vector<std::string>{*new_version});
  EXPECT_EQ(items(), std::vector<std::string>{*new_version});

  // An empty reference still in use keeps the binding's own item.
  ASSERT_TRUE(keychain.set_password(kService, openai, "sk-legacy"));
  // The list holds account names, not raw references, so settings with an empty reference appear
  // in it as the bare binding. That account is then listed in the record as well.
  ASSERT_EQ(store.activated(dir.path(), openai, *new_version, {openai}), ok());
  EXPECT_EQ(read_index().records.at(openai).accounts, (std::vector<std::string>{*new_version, openai}));
  EXPECT_EQ(items().size(), 2u);

  // Neither an empty reference nor "none" names a stored version, so both succeed where an unknown
  // version would be refused.
  EXPECT_EQ(store.activated(dir.path(), openai, "", {}), ok());
  EXPECT_EQ(store.activated(dir.path(), openai, "none", {}), ok());
  // The refusals here go from a reference of another binding, to a version that the record does
  // not list, to a binding that has no record at all. Each has its own message.
  EXPECT_EQ(store.activated(dir.path(), openai, "x-1/2", {}), std::unexpected(std::string("Key 与当前服务地址不匹配")));
  EXPECT_EQ(store.activated(dir.path(), openai, openai + "/gone", {}), std::unexpected(std::string("缺少凭据版本")));
  const std::string other = binding("deepseek", "https://api.deepseek.com");
  EXPECT_EQ(store.activated(dir.path(), other, other + "/1", {}), std::unexpected(std::string("缺少凭据索引")));
}

TEST_F(StoreTest, RetainedReferencesSurviveACollectAndAnOldLayoutKeepsEverything) {
  auto first = store.save(dir.path(), openai, "sk-one", draft, {});
  ASSERT_TRUE(first);
  // The list may mix bindings. The reference of a binding without a record is passed over without
  // an error, and the two that belong to this binding are kept.
  ASSERT_EQ(store.retain_references(dir.path(), {*first, "deepseek-00/1", openai}), ok());
  EXPECT_EQ(read_index().records.at(openai).retained, (std::vector<std::string>{openai, *first}));
  auto second = store.save(dir.path(), openai, "sk-two", draft, {});
  ASSERT_TRUE(second);
  // The first version survives although this save named nothing in use: retained protects it just
  // as the in-use list would. The bare binding is retained too but does not become a listed
  // account.
  EXPECT_EQ(read_index().records.at(openai).accounts, (std::vector<std::string>{*first, *second}));

  // A record written by an older layout ("retained" null) keeps all its accounts until activation.
  const std::string legacy = binding("glm", "https://open.bigmodel.cn/api/paas/v4");
  // Writes a record with no retained key at all, which reads the same as null. The doubled braces
  // are fmt's escape for literal ones.
  testing::write_file(dir / "credentials.json",
                      fmt::format(R"({{"records":{{"{0}":{{"pending":"{0}/a","accounts":["{0}/a","{0}/b"]}}}}}})", legacy));
  auto fresh = store.save(dir.path(), legacy, "sk-glm", draft, {});
  ASSERT_TRUE(fresh);
  const Record record = read_index().records.at(legacy);
  // The save filled retained from the accounts it found. Without that, "/a" would have gone as an
  // unused pending version, though nobody could tell from such a record whether it was in use.
  EXPECT_EQ(record.retained, (std::vector<std::string>{legacy + "/a", legacy + "/b"}));
  EXPECT_EQ(record.accounts, (std::vector<std::string>{legacy + "/a", legacy + "/b", *fresh}));
}

TEST_F(StoreTest, ClearDeletesEveryItemOfTheBindingAndCanClearSaysWhetherThereIsOne) {
  EXPECT_EQ(store.can_clear(dir.path(), openai), false);
  ASSERT_TRUE(keychain.set_password(kService, openai, "sk-legacy"));
  // No index file exists at this point, so the bare binding's item alone is enough to make
  // clearing possible.
  EXPECT_EQ(store.can_clear(dir.path(), openai), true);
  // Passing the bare binding as in use keeps the old item through the save, so the clear below has
  // two items to delete: that one and the new version.
  auto version = store.save(dir.path(), openai, "sk-one", draft, {openai});
  const std::string other = binding("deepseek", "https://api.deepseek.com");
  auto kept = store.save(dir.path(), other, "sk-other", draft, {});
  ASSERT_TRUE(version && kept);

  ASSERT_EQ(store.clear(dir.path(), openai), ok());
  EXPECT_EQ(items(), std::vector<std::string>{*kept});
  EXPECT_FALSE(read_index().records.contains(openai));
  EXPECT_EQ(store.can_clear(dir.path(), openai), false);

  // Without a record the binding's own item goes and the index is still written.
  std::filesystem::remove(dir / "credentials.json");
  ASSERT_TRUE(keychain.set_password(kService, openai, "sk-legacy"));
  ASSERT_EQ(store.clear(dir.path(), openai), ok());
  EXPECT_EQ(items(), std::vector<std::string>{*kept});
  // The index was removed just before, so this text comes from clear itself. The other binding's
  // item remains in the keychain although no record lists it now.
  EXPECT_EQ(index_bytes(), R"({"records":{}})");

  // A record that lists another binding's account is refused before that account is touched.
  testing::write_file(dir / "credentials.json",
                      fmt::format(R"({{"records":{{"{0}":{{"accounts":["{1}"]}}}}}})", openai, *kept));
  // The check has to come before any deletion, because a damaged index could otherwise make
  // clearing one service delete the key of another.
  EXPECT_EQ(store.clear(dir.path(), openai), std::unexpected(std::string("凭据索引的地址不符")));
  EXPECT_EQ(items(), std::vector<std::string>{*kept});
}

TEST_F(StoreTest, DraftGivesTheLatestSaveOfAService) {
  EXPECT_EQ(value_of(store.draft(dir.path(), "openai")), std::optional<json::Value>());
  const std::string a = binding("openai", "https://a.example.com");
  const std::string b = binding("openai", "https://b.example.com");
  ASSERT_TRUE(store.save(dir.path(), b, "sk-b", {{"service", "openai"}, {"model", "b"}}, {}));
  ASSERT_TRUE(store.save(dir.path(), a, "sk-a", {{"service", "openai"}, {"model", "a"}}, {}));
  // The latest save of all, but for another service, so it must not hide the openai draft. Between
  // the two openai bindings the later time decides, not the order of their names.
  ASSERT_TRUE(store.save(dir.path(), binding("glm", "https://c.example.com"), "sk-c", {{"service", "glm"}}, {}));
  EXPECT_EQ(value_of(store.draft(dir.path(), "openai")), std::optional<json::Value>(json::Value{{"service", "openai"}, {"model", "a"}}));
  // Equal times: the later binding wins.
  Index index = read_index();
  // Two saves cannot be relied on to read the same time, so the tie is made by editing the index
  // and writing it back.
  index.records.at(a).saved_at = index.records.at(b).saved_at = 5;
  ASSERT_EQ(Store::persist(dir.path(), index), ok());
  // Bindings are ordered by their hashes, which have nothing to do with the letters in the
  // addresses, so the expected winner is worked out here.
  const std::string later = std::max(a, b) == a ? "a" : "b";
  EXPECT_EQ(value_of(store.draft(dir.path(), "openai")), std::optional<json::Value>(json::Value{{"service", "openai"}, {"model", later}}));
}

TEST_F(StoreTest, TheIndexReadsAndWritesSavedAtExactlyTo128Bits) {
  const std::string max = "340282366920938463463374607431768211455";  // 2^128 - 1
  // Record "b" is an object and record "a" an array with the fields by position: pending,
  // retained, saved_at and accounts, with draft left out. 18446744073709551616 is 2^64, one more
  // than 64 bits can hold. The unknown key "later" is tolerated.
  const std::string text = fmt::format(
      R"({{"records":{{"b":{{"pending":"b/1","retained":null,"saved_at":{0},"accounts":["b/1"],"draft":{{"z":1,"a":[]}}}},)"
      R"("a":["a/1",["a/1"],18446744073709551616,["a/1"]]}},"later":true}})",
      max);
  testing::write_file(dir / "credentials.json", text);
  const Index index = read_index();
  EXPECT_EQ(decimal_digits(index.records.at("b").saved_at), max);
  EXPECT_EQ(decimal_digits(index.records.at("a").saved_at), "18446744073709551616");
  EXPECT_EQ(index.records.at("b").retained, std::nullopt);
  ASSERT_EQ(Store::persist(dir.path(), index), ok());
  // Writing brings both records to one form: objects with a fixed field order, bindings and draft
  // keys sorted, and a missing draft as null. The array form and the unknown key are gone, and
  // both times keep every digit.
  EXPECT_EQ(index_bytes(),
            R"({"records":{"a":{"pending":"a/1","retained":["a/1"],"saved_at":18446744073709551616,"accounts":["a/1"],"draft":null},)"
            R"("b":{"pending":"b/1","retained":null,"saved_at":340282366920938463463374607431768211455,"accounts":["b/1"],"draft":{"a":[],"z":1}}}})");
}

TEST_F(StoreTest, AnIndexThatCannotBeReadIsReportedAndAMissingOneIsEmpty) {
  EXPECT_EQ(read_index(), Index{});
  // All of these give one and the same message, whatever the cause. The number in
  // SavedAtPast128Bits is 2^128, one above the largest time that reads. A key repeated inside a
  // record or at the top level is damage, but a repeated binding, tried below, is not.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"Empty", ""},
      {"Trailing", R"({"records":{}} x)"},
      {"SavedAtPast128Bits", R"({"records":{"a":{"saved_at":340282366920938463463374607431768211456}}})"},
      {"SavedAtFraction", R"({"records":{"a":{"saved_at":1.5}}})"},
      {"NullPending", R"({"records":{"a":{"pending":null}}})"},
      {"RepeatedKeyInARecord", R"({"records":{"a":{"pending":"a/1","pending":"a/2"}}})"},
      {"RepeatedRecordsKey", R"({"records":{},"records":{}})"},
  };
  for (const auto& [name, text] : broken) {
    SCOPED_TRACE(name);
    testing::write_file(dir / "credentials.json", text);
    EXPECT_EQ(Store::index(dir.path()), std::unexpected(std::string("凭据索引损坏")));
    // A save on a broken index leaves both the file and the keychain alone.
    EXPECT_EQ(store.save(dir.path(), openai, "sk", draft, {}), std::unexpected(std::string("凭据索引损坏")));
    EXPECT_EQ(index_bytes(), text);
    EXPECT_TRUE(items().empty());
  }
  // A binding given twice keeps its last record.
  testing::write_file(dir / "credentials.json", R"({"records":{"a":{"pending":"a/1"},"a":{"pending":"a/2"}}})");
  EXPECT_EQ(read_index().records.at("a").pending, "a/2");
  std::filesystem::remove(dir / "credentials.json");
  // A directory under the index's name exists but cannot be read as a file, which gives the read
  // failure and not the message for damaged content.
  std::filesystem::create_directory(dir / "credentials.json");
  EXPECT_EQ(Store::index(dir.path()), std::unexpected(std::string("读取凭据索引失败")));
}

TEST_F(StoreTest, SixteenThreadsSavingAtOnceLoseNoRecordAndLeaveNoOrphanedItem) {
  constexpr int kThreads = 16;
  std::vector<std::string> bindings;
  // Threads i and i + 8 share an address, for example 3 and 11 both use host3, so saves compete
  // for the same record as well as for the common index file.
  for (int i = 0; i < kThreads; ++i) bindings.push_back(binding("custom", fmt::format("https://host{}.example.com", i % 8)));
  // Every slot starts as a failure, so one that its thread never filled is caught below. Each
  // thread writes only its own slot, which is why the vector needs no lock.
  std::vector<Result<std::string>> references(kThreads, fail(""));
  {
    std::vector<testing::Thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        references[static_cast<std::size_t>(i)] =
            store.save(dir.path(), bindings[static_cast<std::size_t>(i)], fmt::format("sk-{}", i), draft, {});
      });
    }
    // All threads must be finished before references is read, since nothing else orders those
    // writes against the checks.
    for (auto& thread : threads) thread.join();
  }
  std::set<std::string> distinct;
  for (const auto& reference : references) {
    ASSERT_TRUE(reference) << reference.error();
    distinct.insert(*reference);
  }
  // Two saves of one binding run in the same process and may read the same time, so the counter
  // has to keep their references apart.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  // Eight bindings, two saves each: every binding has a record whose one account is its pending
  // version, and the keychain holds exactly the accounts the index lists.
  const Index index = read_index();
  ASSERT_EQ(index.records.size(), 8u);
  std::vector<std::string> listed;
  for (const auto& [name, record] : index.records) {
    // The in-use list was empty for each save, so of two saves to a binding the later one removed
    // the earlier version. Sixteen saves therefore end with eight items.
    EXPECT_EQ(record.accounts, std::vector<std::string>{record.pending});
    listed.insert(listed.end(), record.accounts.begin(), record.accounts.end());
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(items(), listed);
}

TEST_F(StoreTest, AKeychainThatFailsHalfWayLeavesTheIndexConsistent) {
  auto kept = store.save(dir.path(), openai, "sk-kept", draft, {});
  ASSERT_TRUE(kept);
  const std::string before = index_bytes();

  // Put fails: the keychain's localized text, nothing else changed.
  keychain.fail(Operation::set, "no space");
  EXPECT_EQ(store.save(dir.path(), openai, "sk-new", draft, {}), std::unexpected(en("host.keySave")));
  keychain.fail(Operation::set, std::string(platform::kKeychainUnavailable));
  EXPECT_EQ(store.save(dir.path(), openai, "sk-new", draft, {}), std::unexpected(en("host.keychainOff")));
  // An injected failure stays in force for later calls until nullopt lifts it. Left on, it would
  // hide what the next step is meant to show.
  keychain.fail(Operation::set, std::nullopt);
  EXPECT_EQ(index_bytes(), before);
  EXPECT_EQ(items(), std::vector<std::string>{*kept});

  // The read-back fails: the new item is removed again.
  keychain.fail(Operation::get, "locked");
  // save reads the new item back before it commits to it, so a key that was written but cannot be
  // read never becomes the pending version.
  EXPECT_EQ(store.save(dir.path(), openai, "sk-new", draft, {}),
            std::unexpected(std::string("Key 写入后核对失败，原配置保留")));
  keychain.fail(Operation::get, std::nullopt);
  EXPECT_EQ(index_bytes(), before);
  EXPECT_EQ(items(), std::vector<std::string>{*kept});

  // Removing fails during the collect: the save succeeds, the old version stays listed and in the
  // keychain, and the next collect that can remove it drops it.
  keychain.fail(Operation::remove, "busy");
  auto next = store.save(dir.path(), openai, "sk-next", draft, {});
  ASSERT_TRUE(next) << next.error();
  // The old version has to stay listed while its item exists: the index is how a later collect
  // finds it, and an unlisted item would stay in the keychain for good.
  EXPECT_EQ(read_index().records.at(openai).accounts, (std::vector<std::string>{*kept, *next}));
  EXPECT_EQ(items().size(), 2u);
  // ... and a clear stops at the first failure, without writing the index.
  const std::string listed = index_bytes();
  EXPECT_EQ(store.clear(dir.path(), openai), std::unexpected(en("host.keyClear")));
  EXPECT_EQ(index_bytes(), listed);
  keychain.fail(Operation::remove, std::nullopt);
  // Nothing is named as in use, yet the version survives, because activation itself retains the
  // reference it is given. The old version goes now that removal works again.
  ASSERT_EQ(store.activated(dir.path(), openai, *next, {}), ok());
  EXPECT_EQ(read_index().records.at(openai).accounts, std::vector<std::string>{*next});
  EXPECT_EQ(items(), std::vector<std::string>{*next});
}

TEST_F(StoreTest, AnIndexThatCannotBeWrittenUndoesTheSave) {
  auto kept = store.save(dir.path(), openai, "sk-kept", draft, {});
  ASSERT_TRUE(kept);
  const std::string before = index_bytes();
  // One row for each step of writing the file at which a failure is simulated. Writing and
  // flushing share a message, so the trace text does not tell those two rows apart.
  const std::vector<std::pair<files::WriteStep, std::string>> steps = {
      {files::WriteStep::create, "创建凭据索引失败"},
      {files::WriteStep::write, "写入凭据索引失败"},
      {files::WriteStep::flush, "写入凭据索引失败"},
      {files::WriteStep::rename, "保存凭据索引失败"},
  };
  for (const auto& [step, message] : steps) {
    SCOPED_TRACE(message);
    // The hook returns an error number to make a step fail and 0 to let it go on, so the steps
    // before the chosen one really run and leave something to undo.
    files::detail::set_write_hook([step](files::WriteStep at, const std::filesystem::path&) { return at == step ? EIO : 0; });
    EXPECT_EQ(store.save(dir.path(), openai, "sk-new", draft, {}), std::unexpected(message));
    // The hook is not tied to this store, so it has to be taken out before other files are
    // written, here or in later tests.
    files::detail::set_write_hook(nullptr);
    EXPECT_EQ(index_bytes(), before);
    // The key enters the keychain before the index is written, so a failed write must also delete
    // the new item, or the keychain would hold a key that no record lists.
    EXPECT_EQ(items(), std::vector<std::string>{*kept});
  }
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"credentials.json"});
}

// Stamps of a fixed time (none: before the epoch) and process 7.
struct FixedStamps final : Stamps {
  explicit FixedStamps(std::optional<Nanoseconds> time) : time(time) {}
  // An empty optional is how a clock before the epoch is reported, since the time itself cannot be
  // negative.
  std::optional<Nanoseconds> now() const override { return time; }
  std::uint32_t process_id() const override { return 7; }
  std::optional<Nanoseconds> time;
};

TEST_F(StoreTest, AClockBeforeTheEpochRefusesTheSave) {
  const FixedStamps before_epoch(std::nullopt);
  Store stopped(secrets, before_epoch);
  EXPECT_EQ(stopped.save(dir.path(), openai, "sk", draft, {}), std::unexpected(std::string("系统时间无效")));
  // The time is part of the account name, so the save has to stop before anything is put into the
  // keychain.
  EXPECT_TRUE(items().empty());
  const FixedStamps at_1234(1234);
  Store fixed(secrets, at_1234);
  auto reference = fixed.save(dir.path(), openai, "sk", draft, {});
  ASSERT_TRUE(reference);
  // 1234 is padded with 35 zeros to 39 digits and followed by process 7. The counter after the
  // last hyphen is left open, since FixedStamps does not supply it.
  EXPECT_TRUE(reference->starts_with(openai + "/000000000000000000000000000000000001234-7-"));
}

}  // namespace
}  // namespace quimbly::credentials
