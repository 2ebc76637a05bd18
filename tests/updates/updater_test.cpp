/*
 * Checks that an installer is started only when its minisign signature fits the configured key,
 * and that each refusal gives its own text and leaves no copy behind. The tests make their own
 * Ed25519 keys, build key and signature texts from them, and pass both in base64 to
 * install_update. The installer is a shell script that writes its own path to a marker file, which
 * shows whether it ran and from where. The slot for a ready update belongs to the process:
 * place_ready_update fills it, the status and restart commands look at it, and
 * install_ready_update empties it. A test that fills the slot must empty it again, because later
 * tests expect to find nothing ready.
 */
#include "updates/updater.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>

#include "core/base64.h"
#include "support/headless_app.h"
#include "support/stderr_capture.h"
#include "support/test_support.h"
#include "updates/minisign.h"

namespace qm::updates {
namespace {
namespace fs = std::filesystem;

// An Ed25519 key made for the test, with minisign's texts around it.
class TestKey {
 public:
  // The id goes into the key and signature texts as it is, without a length check. Minisign's
  // layout has eight bytes there, as in "KEYID001".
  explicit TestKey(std::string key_id) : key_id_(std::move(key_id)) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) throw std::runtime_error("keygen");
    // From here key_ owns the key and frees it; until then raw is a plain pointer.
    key_.reset(raw);
  }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    // Ed25519 signs the message in one call and takes no separate digest, hence the null digest
    // argument. The signature is 64 bytes, the size the buffer was given.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      throw std::runtime_error("sign");
    return sig;
  }

  std::string public_key_text() const {
    std::string pk(32, '\0');
    size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pk.data()), &len);
    // The encoded part is the 2-byte tag "Ed", the 8-byte id and the 32-byte key, 42 bytes in all,
    // which makes 56 base64 characters.
    return "untrusted comment: test public key\n" + base64_encode("Ed" + key_id_ + pk) + "\n";
  }

  struct SignOptions {
    // Second letter of the algorithm tag. 'D' signs the BLAKE2b-512 digest of the file; any other
    // letter signs the file's own bytes, so 'X' gives a sound signature under an unknown tag.
    char kind = 'D';
    std::string trusted_comment = "timestamp:1700000000\tfile:installer";
    std::string tampered_trusted_comment = {};  // written instead of the signed one when set
    bool crlf = false;
  };

  // Builds the four lines of a minisign signature. The options change one thing at a time, so a
  // test can spoil a single part and keep the rest valid.
  std::string signature_text(std::string_view file, const SignOptions& o) const {
    std::string signed_part;
    if (o.kind == 'D') {
      std::string digest(64, '\0');
      unsigned int n = 0;
      EVP_Digest(file.data(), file.size(), reinterpret_cast<unsigned char*>(digest.data()), &n, EVP_blake2b512(), nullptr);
      signed_part = sign(digest);
    } else {
      signed_part = sign(file);
    }
    // The second signature covers the first one's 64 raw bytes followed by the trusted comment,
    // without the "trusted comment: " label. That ties the comment to the file, so a comment
    // swapped in afterwards no longer fits.
    std::string global = sign(signed_part + o.trusted_comment);
    std::string nl = o.crlf ? "\r\n" : "\n";
    std::string comment = o.tampered_trusted_comment.empty() ? o.trusted_comment : o.tampered_trusted_comment;
    return "untrusted comment: signature\n" + base64_encode(std::string("E") + o.kind + key_id_ + signed_part) + nl +
           "trusted comment: " + comment + nl + base64_encode(global) + nl;
  }

 private:
  std::string key_id_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    marker = dir / "ran";
    installer = dir / "installer.sh";
    // "$0" is the path the script was started by, so the marker tells the private copy from the
    // original.
    script = "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n";
    test::write_executable(installer, script, fs::perms::owner_all);
    options.private_parent = dir / "private";
  }
  // A parent folder that does not exist counts as nothing left. If its contents cannot be read the
  // answer is true, so a check for leftovers fails rather than passes.
  bool private_copies_left() const {
    std::error_code ec;
    return fs::exists(dir / "private") && !fs::is_empty(dir / "private", ec);
  }

  test::TempDir dir;
  fs::path marker, installer;
  std::string script;
  InstallOptions options;
  TestKey key{"KEYID001"};
};

TEST_F(UpdaterTest, StartsThePrivateCopyOfAVerifiedInstaller) {
  // With crlf set, the lines after the first end in "\r\n", and the signature has to verify all
  // the same.
  ReadyUpdate update{installer, base64_encode(key.signature_text(script, {.crlf = true}))};
  // The key may arrive wrapped in white space.
  auto s = install_update(update, "  \n" + base64_encode(key.public_key_text()) + "\n", options);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // The installer runs on its own after install_update returns, so the test polls. The shell
  // creates the marker before echo writes to it, which is why an empty file does not count yet.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(marker) && !test::read_text(marker).empty(); }));
  // Cuts off the newline that echo adds.
  fs::path ran = test::read_text(marker).substr(0, test::read_text(marker).find('\n'));
  // What ran is the copy inside a folder only we can enter, not the original.
  EXPECT_EQ(ran.parent_path().parent_path(), dir / "private");
  EXPECT_EQ(fs::status(ran.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(test::read_text(ran), script);
  EXPECT_TRUE(fs::exists(installer));
}

TEST_F(UpdaterTest, RefusesWhatDoesNotVerify) {
  TestKey other("KEYID001");  // same id, different key
  TestKey other_id("KEYID002");
  const std::string key_b64 = base64_encode(key.public_key_text());
  const std::string not_signed = "The installer is not signed by Quillmere's release key; nothing was installed";
  struct Case {
    std::string name;
    std::string signature;
    // Empty means the right key. The "no key" case therefore passes white space, which is not
    // empty here but holds no key.
    std::string key = "";
    std::string want;
  };
  // Each case departs from a valid pair in one way. A well-formed signature that does not fit gets
  // the "not signed" text, while input that cannot be read gets the text of the step that failed
  // to read it.
  const std::vector<Case> cases = {
      {"wrong key", base64_encode(other.signature_text(script, {})), "", not_signed},
      {"wrong key id", base64_encode(other_id.signature_text(script, {})), "", not_signed},
      {"signature over the file itself", base64_encode(key.signature_text(script, {.kind = 'd'})), "", not_signed},
      {"other file", base64_encode(key.signature_text(script + " ", {})), "", not_signed},
      {"tampered trusted comment",
       base64_encode(key.signature_text(script, {.tampered_trusted_comment = "timestamp:1\tfile:other"})), "", not_signed},
      {"unknown algorithm tag", base64_encode(key.signature_text(script, {.kind = 'X'})), "", "Invalid update signature"},
      {"signature not minisign", base64_encode("hello\n"), "", "Invalid update signature"},
      {"signature not base64", "abc*", "", "invalid base64"},
      {"no key", base64_encode(key.signature_text(script, {})), " \n ", "No update signing key is configured"},
      {"key not base64", base64_encode(key.signature_text(script, {})), "a=b=", "invalid base64"},
      {"key not text", base64_encode(key.signature_text(script, {})), base64_encode("\xff\xfe"), "invalid text"},
      {"key not minisign", base64_encode(key.signature_text(script, {})), base64_encode("one line only"),
       "Invalid signing key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = install_update({installer, c.signature}, c.key.empty() ? key_b64 : c.key, options);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.want);
    EXPECT_FALSE(private_copies_left());
  }
  // Refused before any copy is made: a folder that cannot be made does not hide the verdict.
  options.private_parent = installer / "private";
  auto s = install_update({installer, cases[0].signature}, key_b64, options);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, not_signed);
  // All the cases share one marker path, so this one look covers them together.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdaterTest, ReadsAtMostTheCap) {
  ReadyUpdate update{installer, base64_encode(key.signature_text(script, {}))};
  const std::string key_b64 = base64_encode(key.public_key_text());
  // The cap is inclusive: one byte less than the script's size is refused, exactly its size is
  // accepted.
  options.max_bytes = script.size() - 1;
  auto over = install_update(update, key_b64, options);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "The installer is larger than allowed");
  options.max_bytes = script.size();
  EXPECT_TRUE(install_update(update, key_b64, options).has_value());
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(marker); }));

  // The signature and key are the good ones, so the path alone is at fault, and the system's own
  // error text comes through.
  auto missing = install_update({dir / "nope", update.signature}, key_b64, options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST_F(UpdaterTest, ExitStepTakesTheSlotOnceAndLogsFailures) {
  qm::test::capture_stderr();
  install_ready_update("", options);  // empty slot: nothing at all
  EXPECT_FALSE(is_update_ready());
  // The signature "x" is not even base64, but with an empty key the refusal comes before it
  // matters.
  place_ready_update({installer, "x"});
  EXPECT_TRUE(is_update_ready());
  EXPECT_EQ(update_status_json()["ready"], true);
  // The first call takes the update out of the slot even though installing fails; the second finds
  // the slot empty and logs nothing. So one line is expected, not two.
  install_ready_update("", options);
  install_ready_update("", options);
  EXPECT_EQ(qm::test::captured_stderr(),
            "[updates] the update was not installed: No update signing key is configured\n");
  EXPECT_FALSE(is_update_ready());
}

TEST(UpdateCommands, StatusInstallAndRestart) {
  // Comparing the dumped text pins the order of the keys and the nulls as well as the values.
  EXPECT_EQ(update_status_json().dump(),
            R"({"state":"disabled","current":"0.4.3","repo":"quillmere/Quillmere","branch":"main","version":null,)"
            R"("notes":null,"page":null,"installable":false,"ready":false})");
  auto install = update_install();
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error().message, "Automatic updates are not active yet");

  test::HeadlessApp app;
  auto restart = [&] {
    // Starts out as a failure, so a command that was not run could not pass for a success.
    Result<fw::json> r = fail("not run");
    app.on_main([&] { r = update_restart(app.app()); });
    return r;
  };
  EXPECT_EQ(restart().error().message, "No verified update is ready");
  // Neither the path nor the signature is usable, yet the restart goes ahead: it asks whether the
  // slot is full and leaves verifying to the exit step.
  place_ready_update({"/nonexistent", ""});
  auto closed = restart();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, nullptr);
  EXPECT_FALSE(app.app().has_window("main"));
  // The slot is still full, so this refusal is about the window that the call before it closed.
  EXPECT_EQ(restart().error().message, "The main window is not open");
  // The placed update cannot be installed, so the exit step logs a failure; capturing it keeps
  // that line out of the test output.
  qm::test::capture_stderr();
  install_ready_update("");  // empties the slot for the rest of the process
  qm::test::captured_stderr();
}

}  // namespace
}  // namespace qm::updates
