// A profile's password and where it may come from; no login in clear text unless allowed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "smtp_sink_process.h"
#include "platform/syserror.h"
#include "submit/profiles.h"

namespace droprelay::submit {
namespace {

using droprelay::testing::TempFolder;

class ProfileSecrets : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("DROPRELAY_PROFILES", path_.c_str(), 1); }
  void TearDown() override { ::unsetenv("DROPRELAY_PROFILES"); }
  void Write(const std::string& file, const std::string& text, mode_t mode) {
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), mode);
  }
  // Loads `name`; answers "" on success, else the recorded reason, with `refused` set.
  std::string Load(const std::string& name, MailProfile& profile, bool& refused) {
    return LoadMailProfile(name, profile, &refused) ? "" : platform::SystemErrorText();
  }

  TempFolder folder_;
  std::string path_ = folder_ / "profiles.ini";
  std::string passwordFile_ = folder_ / "office.pw";
};

TEST_F(ProfileSecrets, PasswordInTheProfilesFileOnlyWhenOthersCannotReadIt) {
  Write(path_, "[office]\nurl=smtps://mail.example.org\nfrom=a@example.org\nuser=u\npassword=s3cret\n", 0644);
  MailProfile profile;
  bool refused = false;
  const std::string reason = Load("office", profile, refused);
  EXPECT_TRUE(refused);
  EXPECT_NE(reason.find(path_ + " holds a password and is readable by others (mode 0644); set mode 0640"),
            std::string::npos)
      << reason;
  EXPECT_EQ(reason.find("s3cret"), std::string::npos);

  ::chmod(path_.c_str(), 0640);
  EXPECT_EQ(Load("office", profile, refused), "");
  EXPECT_FALSE(refused);
  EXPECT_EQ(profile.password, "s3cret");

  // A profiles file without a password may be readable by all.
  Write(path_, "[office]\nurl=smtps://mail.example.org\nfrom=a@example.org\nuser=u\n", 0644);
  EXPECT_EQ(Load("office", profile, refused), "");
  EXPECT_EQ(profile.password, "");
}

TEST_F(ProfileSecrets, PasswordFileGivesItsFirstLineUnderTheSameRule) {
  Write(path_, "[office]\nurl=smtps://mail.example.org\nfrom=a@example.org\nuser=u\npasswordfile=" + passwordFile_ + "\n",
        0644);
  Write(passwordFile_, "pa ss;word\r\nsecond line\n", 0604);
  MailProfile profile;
  bool refused = false;
  const std::string reason = Load("office", profile, refused);
  EXPECT_TRUE(refused);
  EXPECT_NE(reason.find(passwordFile_ + " holds a password and is readable by others (mode 0604); set mode 0600"),
            std::string::npos)
      << reason;

  ::chmod(passwordFile_.c_str(), 0600);
  EXPECT_EQ(Load("office", profile, refused), "");
  EXPECT_EQ(profile.password, "pa ss;word");

  ::unlink(passwordFile_.c_str());
  EXPECT_NE(Load("office", profile, refused).find("cannot read the password file"), std::string::npos);
  EXPECT_FALSE(refused);  // a missing file is a fault of its own, not an exposed secret
}

TEST_F(ProfileSecrets, NoLoginInClearTextToAnotherMachineUnlessAllowed) {
  Write(path_,
        "[plain]\nurl=smtp://mail.example.org:25\nfrom=a@example.org\nuser=u\n"
        "[allowed]\nurl=smtp://mail.example.org:25\nfrom=a@example.org\nuser=u\nplaintext=1\n"
        "[tls]\nurl=smtp://mail.example.org:587\nfrom=a@example.org\nuser=u\nstarttls=1\n"
        "[tlsnow]\nurl=smtps://mail.example.org\nfrom=a@example.org\nuser=u\n"
        "[nouser]\nurl=smtp://mail.example.org\nfrom=a@example.org\n"
        "[local]\nurl=smtp://127.0.0.1:2525\nfrom=a@example.org\nuser=u\n"
        "[badplain]\nurl=smtp://mail.example.org\nfrom=a@example.org\nplaintext=perhaps\n",
        0644);
  MailProfile profile;
  bool refused = false;
  const std::string reason = Load("plain", profile, refused);
  EXPECT_TRUE(refused);
  EXPECT_NE(reason.find("without encryption"), std::string::npos) << reason;
  EXPECT_NE(reason.find("starttls=1"), std::string::npos) << reason;
  for (const char* name : {"allowed", "tls", "tlsnow", "nouser", "local"}) {
    EXPECT_EQ(Load(name, profile, refused), "") << name;
    EXPECT_FALSE(refused) << name;
  }
  EXPECT_NE(Load("badplain", profile, refused).find("plaintext is not 0 or 1"), std::string::npos);
  EXPECT_FALSE(refused);
}

TEST(LoopbackUrl, OnlyThisMachine) {
  for (const char* url : {"smtp://localhost", "smtp://LOCALHOST:25", "smtp://127.0.0.1:2525", "smtp://127.1.2.3/",
                          "smtp://[::1]:25", "smtp://user@127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackUrl(url)) << url;
  }
  for (const char* url : {"smtp://mail.example.org", "smtp://127.0.0.1.example.org", "smtp://localhost.evil.org",
                          "smtp://[::2]", "smtp://128.0.0.1", "smtp://127.0.0", "nonsense"}) {
    EXPECT_FALSE(IsLoopbackUrl(url)) << url;
  }
}

}  // namespace
}  // namespace droprelay::submit
