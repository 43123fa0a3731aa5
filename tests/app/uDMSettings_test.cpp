// The settings object and the data module's creation and destruction: the
// properties and their order, the two setters that reset others, the sealed
// password on disk, and what a start and an end do to the settings file
// (first start, counters, SaveLogin, empty, truncated and hostile files).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "app/uDM.h"
#include "platform/AppPaths.h"
#include "tests/support/CaptureLog.h"
#include "tests/support/TempDir.h"
#include "zrbase/ZRFVI.h"

using testsupport::CaptureLog;
using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

// The records of a settings file, by name.
std::map<std::string, TZRDataRecord> Records(const std::string& bytes) {
  // Reads records until ReadRecord returns false, so a file cut short just ends the loop with the
  // records read so far. A name that appears twice keeps its last record, because each record
  // overwrites the map entry.
  std::map<std::string, TZRDataRecord> out;
  TMemoryStream ms;
  // The bytes are copied into an in-memory stream and rewound to position 0, so the reader starts
  // at the first record and not at the end of what was written.
  ms.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  ms.SetPosition(0);
  TZRDataRecord r;
  while (TZRDataReader::ReadRecord(ms, r)) out[r.Name] = r;
  return out;
}

// Collects the names in the order Properties() yields them; the first test compares that order
// with a fixed list.
std::vector<std::string> Names(TConfig& c) {
  std::vector<std::string> names;
  for (const auto& p : c.Properties()) names.push_back(p.Name());
  return names;
}

class Settings : public ::testing::Test {
 protected:
  TempDir dir_;
  CaptureLog log_;
  // One protection object is shared by every TConfig of a test, so a password sealed by one object
  // can be opened by another. Its key location is the "keys" entry of the temporary folder, which
  // Options() hands to the data module too.
  std::shared_ptr<const TDataProtection> protection_ =
      std::make_shared<const TDataProtection>(dir_.File("keys"));

  std::string Cfg() const { return dir_.File("wmqpt.cfg"); }
  // Points the data module at the test executable (whose version record BuildNumber reads), at the
  // fixture's settings file and at the same "keys" entry, so a module started here loads what a
  // fixture TConfig saved.
  TdmMainOptions Options() const {
    TdmMainOptions o;
    o.ExePath = ExecutablePath();
    o.ConfigPath = Cfg();
    o.KeyDir = dir_.File("keys");
    return o;
  }
  // Fills every property with a value that is saved.
  void Fill(TConfig& c) {
    // Every field gets a value that is non-zero, non-empty or True, so that all 17 records are
    // written (checked at the save-and-load test).
    TSettings s;
    s.UpgradeCheck = 45000;
    s.Username = "user1";
    // The password has non-ASCII bytes, so the search of the file finds it only if it was written
    // in the clear, and the round trip shows those bytes come back unchanged.
    s.Password = "pw\xC3\xDC";
    s.SaveLogin = true;
    s.UseIpPhone = true;
    s.IpPhonePre = "17951";
    s.IdChkChinaNet = true;
    s.FirstRun = 45001;
    s.LastRun = 45002;
    s.RunCount = 9;
    s.LastUploadDate = 45003;
    s.UploadCount = 5;
    s.ViewHit = 12;
    s.CityViewHitCount = "110100:12";
    s.AreaServer = "10.1.2.3,10.1.2.4,";
    s.ReserveIP = "10.0.0.9";
    s.UseReserveIP = true;
    // LastRun and LastUploadDate are assigned directly rather than through their setters, so
    // ViewHit, CityViewHitCount and UploadCount keep the values set here.
    c.Replace(s);
  }
};

TEST_F(Settings, SeventeenPropertiesInOrderWithTheInitialValues) {
  TConfig c;
  EXPECT_EQ(Names(c), (std::vector<std::string>{
                          "UpgradeCheck", "Username", "Password", "SaveLogin", "UseIpPhone", "IpPhonePre",
                          "IdChkChinaNet", "FirstRun", "LastRun", "RunCount", "LastUploadDate", "UploadCount",
                          "ViewHit", "CityViewHitCount", "AreaServer", "ReserveIP", "UseReserveIP"}));
  // Every property reports Stored(), including those that hold their initial value.
  for (const auto& p : c.Properties()) EXPECT_TRUE(p.Stored()) << p.Name();
  EXPECT_TRUE(c.SaveLogin());
  EXPECT_TRUE(c.Value().IdChkChinaNet);
  EXPECT_FALSE(c.Value().UseIpPhone);
  EXPECT_FALSE(c.UseReserveIP());
  EXPECT_EQ(c.Value().RunCount, 0);
  EXPECT_EQ(c.Username(), "");
  // Only the two True values are saved, and no key is needed for that.
  auto r = Records(c.SaveToString());
  EXPECT_EQ(r.size(), 2u);
  EXPECT_TRUE(r.count("SaveLogin") && r.count("IdChkChinaNet"));
  // With no password to seal, saving never touches the key location.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("keys")));
}

TEST_F(Settings, LastRunAndLastUploadDateResetWhatDependsOnThem) {
  // Each case sets LastRun to lastRun, then sets it to newLastRun, and states the FirstRun and
  // view counts expected afterwards.
  struct Case {
    const char* what;
    int32_t firstRun, lastRun, newLastRun;
    int32_t wantFirstRun;
    bool resetViews;
  } cases[] = {
      {"same day: nothing changes", 44000, 45000, 45000, 44000, false},
      {"new day: views reset, FirstRun kept", 44000, 45000, 45001, 44000, true},
      {"first day ever: FirstRun set", 0, 0, 45001, 45001, true},
      {"same value 0 with FirstRun 0 stays 0", 0, 0, 0, 0, false},
  };
  for (const auto& k : cases) {
    TConfig c;
    // FirstRun is assigned again after the first SetLastRun because that call may set it. For the
    // "first day ever" case, SetLastRun(0) finds the same value and changes nothing.
    // SetLastRun(45001) then finds a new value with FirstRun 0, so it sets FirstRun to 45001 and
    // clears ViewHit 7 and the city text.
    c.Update([&](TSettings& s) {
      s.FirstRun = k.firstRun;
      s.SetLastRun(k.lastRun);
      s.FirstRun = k.firstRun;
      s.ViewHit = 7;
      s.CityViewHitCount = "110100:7";
      s.SetLastRun(k.newLastRun);
    });
    EXPECT_EQ(c.Value().LastRun, k.newLastRun) << k.what;
    EXPECT_EQ(c.Value().FirstRun, k.wantFirstRun) << k.what;
    EXPECT_EQ(c.Value().ViewHit, k.resetViews ? 0 : 7) << k.what;
    EXPECT_EQ(c.Value().CityViewHitCount, k.resetViews ? "" : "110100:7") << k.what;
  }
  TConfig c;
  c.Update([&](TSettings& s) {
    s.SetLastUploadDate(45000);
    s.UploadCount = 5;
    // Setting the same upload date again keeps UploadCount at 5. Only the new value at the next
    // Update resets it to 0.
    s.SetLastUploadDate(45000);
  });
  EXPECT_EQ(c.Value().UploadCount, 5);
  c.Update([&](TSettings& s) { s.SetLastUploadDate(45001); });
  EXPECT_EQ(c.Value().UploadCount, 0);
  EXPECT_EQ(c.Value().LastUploadDate, 45001);
}

TEST_F(Settings, AChangeOfSeveralValuesIsSeenWholeOrNotAtAll) {
  // Writers count views (the count and the city's text together) and
  // uploads (a new day and its count together) while a reader checks that
  // the pairs always agree.
  TConfig c;
  // Only the uploads thread sets done, so the views thread may still be writing when the loop
  // ends. The join below waits for it.
  std::atomic<bool> done{false};
  std::thread views([&] {
    for (int i = 0; i < 2000; ++i)
      c.Update([](TSettings& s) {
        ++s.ViewHit;
        s.CityViewHitCount = "40192:" + std::to_string(s.ViewHit);
      });
  });
  std::thread uploads([&] {
    for (int day = 1; day <= 2000; ++day)
      c.Update([day](TSettings& s) {
        s.SetLastUploadDate(day);
        s.UploadCount = day;
      });
    done = true;
  });
  int checked = 0;
  // The checked == 0 condition forces at least one read, even if both writers finish before the
  // loop starts.
  while (!done || checked == 0) {
    const TSettings s = c.Value();
    // A ViewHit of 0 means no view has been counted yet, so the city text is still empty.
    EXPECT_EQ(s.CityViewHitCount, s.ViewHit == 0 ? "" : "40192:" + std::to_string(s.ViewHit));
    // SetLastUploadDate resets UploadCount to 0 before the same Update sets it to day. A reader
    // that could see the middle of an Update would find 0 against day here.
    EXPECT_EQ(s.UploadCount, s.LastUploadDate);
    ++checked;
  }
  views.join();
  uploads.join();
  // All 2000 increments are counted, so no Update overwrote another's change.
  EXPECT_EQ(c.Value().ViewHit, 2000);
}

TEST_F(Settings, EveryValueSurvivesASaveAndLoadWithThePasswordSealed) {
  TConfig a(protection_);
  Fill(a);
  a.SaveToFile(Cfg());
  const std::string bytes = ReadFileBytes(Cfg());
  // A search for the raw password bytes in the file must fail.
  EXPECT_EQ(bytes.find("pw\xC3\xDC"), std::string::npos) << "the password is not on disk in the clear";
  auto r = Records(bytes);
  ASSERT_TRUE(r.count("Password"));
  EXPECT_TRUE(TDataProtection::IsProtected(r["Password"].Value));
  // 17 records: one per property, as Fill made every value non-empty.
  EXPECT_EQ(r.size(), 17u);

  TConfig b(protection_);
  b.LoadFromFile(Cfg());
  // Saving the loaded object gives a file of the same size as saving the original, so no record
  // was dropped or changed length.
  EXPECT_EQ(b.SaveToString().size(), a.SaveToString().size());
  EXPECT_EQ(b.Password(), "pw\xC3\xDC");
  EXPECT_EQ(b.Value().Username, "user1");
  EXPECT_EQ(b.Value().FirstRun, 45001);
  EXPECT_EQ(b.Value().LastRun, 45002);
  // If LastRun were loaded through the resetting setter after ViewHit, the 12 read for ViewHit
  // would be cleared to 0.
  EXPECT_EQ(b.Value().ViewHit, 12) << "LastRun loads before ViewHit";
  EXPECT_EQ(b.Value().CityViewHitCount, "110100:12");
  EXPECT_EQ(b.Value().UploadCount, 5) << "LastUploadDate loads before UploadCount";
  EXPECT_EQ(b.Value().AreaServer, "10.1.2.3,10.1.2.4,");
  EXPECT_EQ(b.Value().IpPhonePre, "17951");
  EXPECT_EQ(b.ReserveIP(), "10.0.0.9");
  EXPECT_TRUE(b.Value().UseIpPhone && b.UseReserveIP() && b.SaveLogin() && b.Value().IdChkChinaNet);
  EXPECT_EQ(b.UpgradeCheck(), 45000);
  EXPECT_EQ(b.Value().RunCount, 9);
  // A clean round trip writes nothing to the log.
  EXPECT_EQ(log_.Entries().size(), 0u);
}

TEST_F(Settings, PlainAndDamagedPasswordRecords) {
  TConfig sealer(protection_);
  sealer.Update([&](TSettings& s) { s.Password = "secret"; });
  // The sealed value is taken from a real save, so the case below exercises what SaveToString
  // actually produces.
  const std::string sealed = Records(sealer.SaveToString())["Password"].Value;
  std::string tampered = sealed;
  // Changing the last character damages the sealed text. The character compared with 'A' makes
  // sure the replacement always differs from the original.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';

  struct Case {
    std::string stored;
    std::string want;
    bool logged;
  } cases[] = {
      {"legacy-plain", "legacy-plain", false},
      {sealed, "secret", false},
      {tampered, "", true},
      {std::string(TDataProtection::kMarker) + "%%%", "", true},
  };
  for (const auto& k : cases) {
    CaptureLog log;
    // The file is built by hand: a Username record, the case's Password record, a RunCount record
    // after it, and the end mark. This checks that records after a rejected password still load.
    TMemoryStream ms;
    TZRDataWriter::WriteString(ms, "Username", "u");
    TZRDataWriter::WriteString(ms, "Password", k.stored);
    TZRDataWriter::WriteInt32(ms, "RunCount", 3);
    TZRDataWriter::WriteEnd(ms);
    WriteFileBytes(Cfg(), ms.ToString());
    TConfig c(protection_);
    c.LoadFromFile(Cfg());
    EXPECT_EQ(c.Password(), k.want) << k.stored;
    EXPECT_EQ(c.Username(), "u");
    EXPECT_EQ(c.Value().RunCount, 3) << "the records after a bad password still load";
    EXPECT_EQ(log.Entries().size(), k.logged ? 1u : 0u) << k.stored;
    // The plain password must never reach the log, even when the record is damaged.
    EXPECT_EQ(log.All().find("secret"), std::string::npos) << "the password is never logged";
  }
  // A plain password read from an old file is sealed when saved again.
  TConfig c(protection_);
  c.Update([&](TSettings& s) { s.Password = "legacy-plain"; });
  // The password is loaded as plain text but sealed when it is saved again.
  EXPECT_TRUE(TDataProtection::IsProtected(Records(c.SaveToString())["Password"].Value));
}

TEST_F(Settings, APasswordThatCannotBeSealedIsNotSaved) {
  // A file sits where the key folder must go, so sealing fails. The password record is then left
  // out and Username is still written, with one log entry.
  WriteFileBytes(dir_.File("keys"), "a file where the key folder should be");
  TConfig c(protection_);
  c.Update([&](TSettings& s) {
    s.Username = "u";
    s.Password = "secret";
  });
  auto r = Records(c.SaveToString());
  EXPECT_EQ(r.count("Password"), 0u);
  EXPECT_EQ(r.count("Username"), 1u);
  EXPECT_EQ(log_.Entries().size(), 1u);
  EXPECT_EQ(log_.All().find("secret"), std::string::npos);
}

// ------------------------------------------------------------- data module

TEST_F(Settings, FirstStartWithoutAFile) {
  {
    // The scope makes the module's destruction, and with it the save of the settings file, happen
    // before the file is read after the scope.
    TdmMain dm(Options());
    EXPECT_EQ(dm.ConfigPath(), Cfg());
    // RunCount is 1 because a start adds one to the initial 0.
    EXPECT_EQ(dm.Config().Value().RunCount, 1);
    EXPECT_TRUE(dm.Config().SaveLogin());
    EXPECT_FALSE(dm.LoggedIn());
    EXPECT_FALSE(std::filesystem::exists(Cfg())) << "written at the end";
    // Empty AreaServer: the added addresses are exactly the built-in list.
    EXPECT_EQ(dm.TcpClient().AddonAddresses(), "127.0.0.2,127.0.0.3");
    EXPECT_EQ(dm.TcpClient().Host(), "127.0.0.1");
    EXPECT_EQ(dm.TcpClient().Port(), 27262);
    EXPECT_EQ(dm.TcpClient().ProbePort(), 6299);
    EXPECT_EQ(dm.TcpClient().Status(), kMSStatusDisconnected) << "no connection yet";
    // BuildNumber is the Build field of the running executable's version record.
    EXPECT_EQ(dm.BuildNumber(), TZRFileVerInfo(ExecutablePath()).Build);
    EXPECT_NE(dm.BuildNumber(), 0) << "the test program carries a version record";
  }
  auto r = Records(ReadFileBytes(Cfg()));
  // Three records: RunCount, plus the two values that are True by default; everything else is zero
  // or empty.
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(r["RunCount"].AsInteger(), 1);
  EXPECT_EQ(r["SaveLogin"].AsInteger(), 1);
  EXPECT_EQ(r["IdChkChinaNet"].AsInteger(), 1);
  EXPECT_EQ(log_.Entries().size(), 0u);
}

TEST_F(Settings, TheClientTakesItsEndpointsFromSettingsAndDeployment) {
  TConfig c;
  c.Update([&](TSettings& s) { s.AreaServer = "10.1.2.3,10.1.2.4,"; });
  // AreaServer reaches the module only through the settings file written here.
  c.SaveToFile(Cfg());
  TdmMainOptions o = Options();
  o.Deploy.ServiceHost = "svc.example";
  o.Deploy.ProbeHost = "nx.svc.example";
  o.Deploy.ServerList = "10.9.9.1,10.9.9.2";
  o.Deploy.MessagePort = 28000;
  o.Deploy.ProbePort = 7000;
  o.Deploy.ConnectTimeoutMs = 1234;
  TdmMain dm(o);
  // The addresses from the settings come first, then the deployment's ServerList. The trailing
  // comma in AreaServer does not produce an empty entry in the joined list.
  EXPECT_EQ(dm.TcpClient().AddonAddresses(), "10.1.2.3,10.1.2.4,10.9.9.1,10.9.9.2");
  EXPECT_EQ(dm.TcpClient().Host(), "svc.example");
  EXPECT_EQ(dm.TcpClient().ProbeHost(), "nx.svc.example");
  EXPECT_EQ(dm.TcpClient().Port(), 28000);
  EXPECT_EQ(dm.TcpClient().ProbePort(), 7000);
  EXPECT_EQ(dm.TcpClient().ConnectTimeout(), 1234u);
  EXPECT_EQ(dm.Deploy().ServiceHost, "svc.example");
}

TEST_F(Settings, CountersAndSaveLoginAtStartAndEnd) {
  TConfig c(protection_);
  Fill(c);
  c.SaveToFile(Cfg());
  {
    TdmMain dm(Options());
    // The file holds an UploadCount of 5, but the start sets it back to 0.
    EXPECT_EQ(dm.Config().Value().UploadCount, 0) << "reset at every start";
    // RunCount goes from the 9 set by Fill to 10.
    EXPECT_EQ(dm.Config().Value().RunCount, 10);
    EXPECT_EQ(dm.Config().Password(), "pw\xC3\xDC");
    // With SaveLogin False at the end, the Username and Password records are left out of the file.
    dm.Config().SetSaveLogin(false);
  }
  auto r = Records(ReadFileBytes(Cfg()));
  EXPECT_EQ(r.count("Username"), 0u);
  EXPECT_EQ(r.count("Password"), 0u);
  EXPECT_EQ(r.count("UploadCount"), 0u) << "saved as 0";
  EXPECT_EQ(r.count("SaveLogin"), 0u);
  EXPECT_EQ(r["RunCount"].AsInteger(), 10);
  EXPECT_EQ(r["ReserveIP"].Value, "10.0.0.9");
  EXPECT_EQ(r["LastRun"].AsInteger(), 45002);
  // The 17 filled records, minus Username, Password, UploadCount and SaveLogin, leave 13.
  EXPECT_EQ(r.size(), 13u);
}

TEST_F(Settings, AStartRemovesCopiesOfUnfinishedSavesAndTheEndSavesForTheOwnerOnly) {
  TConfig c(protection_);
  Fill(c);
  c.SaveToFile(Cfg());
  ::chmod(Cfg().c_str(), 0644);  // as an older version left it
  // Two saves killed long ago, and one under way in another run.
  for (const char* name : {"wmqpt.cfg.tmp-Ab12Cd", "wmqpt.cfg.tmp-000000", "wmqpt.cfg.tmp-fresh1"})
    WriteFileBytes(dir_.File(name), c.SaveToString());
  // Two copies get a modification time 120 seconds in the past. The third keeps the current time,
  // and the start leaves it alone as a save that may still be running.
  const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  for (const char* name : {"wmqpt.cfg.tmp-Ab12Cd", "wmqpt.cfg.tmp-000000"})
    ::utimensat(AT_FDCWD, dir_.File(name).c_str(), old, 0);
  {
    TdmMain dm(Options());
    EXPECT_EQ(dm.Config().Value().RunCount, 10);
    // The start deletes the two old copies before the test leaves the scope.
    EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{"keys", "wmqpt.cfg", "wmqpt.cfg.tmp-fresh1"}));
  }
  ASSERT_EQ(log_.Entries().size(), 1u);
  EXPECT_NE(log_.Entries()[0].find("Removed 2 unfinished copies"), std::string::npos) << log_.Entries()[0];
  struct stat st {};
  ASSERT_EQ(::stat(Cfg().c_str(), &st), 0);
  // Only the owner may read and write the file saved at the end.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Records(ReadFileBytes(Cfg()))["RunCount"].AsInteger(), 10);
}

TEST_F(Settings, AnEmptyFileClearsEvenTheTrueDefaults) {
  // An empty file loads with no records. The initial True values are cleared too, because a
  // missing record counts as False.
  WriteFileBytes(Cfg(), "");
  {
    TdmMain dm(Options());
    EXPECT_FALSE(dm.Config().SaveLogin());
    EXPECT_FALSE(dm.Config().Value().IdChkChinaNet);
    EXPECT_EQ(dm.Config().Value().RunCount, 1);
  }
  auto r = Records(ReadFileBytes(Cfg()));
  // After the empty load, only RunCount is non-zero at the end, so it is the only record saved.
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r["RunCount"].AsInteger(), 1);
}

TEST_F(Settings, ATruncatedFileKeepsWhatWasReadAndTheProgramStarts) {
  TConfig c(protection_);
  Fill(c);
  const std::string full = c.SaveToString();
  // Cut inside the CityViewHitCount record: everything before it loads.
  size_t cut = full.find("CityViewHitCount") + 20;
  WriteFileBytes(Cfg(), full.substr(0, cut));
  {
    TdmMain dm(Options());
    EXPECT_EQ(dm.Config().Username(), "user1");
    EXPECT_EQ(dm.Config().Password(), "pw\xC3\xDC");
    EXPECT_EQ(dm.Config().Value().LastRun, 45002);
    EXPECT_EQ(dm.Config().Value().ViewHit, 12);
    EXPECT_EQ(dm.Config().Value().RunCount, 10);
    // AreaServer comes after the cut, so it stays empty and the client falls back to the built-in
    // list.
    EXPECT_EQ(dm.Config().Value().AreaServer, "") << "after the cut";
    EXPECT_EQ(dm.TcpClient().AddonAddresses(), "127.0.0.2,127.0.0.3");
    ASSERT_EQ(log_.Entries().size(), 1u);
    // The single log entry names the settings file.
    EXPECT_NE(log_.Entries()[0].find(Cfg()), std::string::npos);
  }
  // The end writes a whole file again.
  TConfig back(protection_);
  // Loading the file written at the end gives the values read before the cut, so the end saved a
  // complete file.
  back.LoadFromFile(Cfg());
  EXPECT_EQ(back.Value().RunCount, 10);
  EXPECT_EQ(back.Value().ViewHit, 12);
}

TEST_F(Settings, HostileFilesNeverStopTheStart) {
  using namespace std::string_literals;
  const std::string hostile[] = {
      "\x08RunCount\xA3\xFF\xFF\xFF\x7F"s,  // a string longer than the file
      "\x08Password\xA3\xFF\xFF\xFF\xFF"s,
      "\x08RunCount\x13\x05\x00"s,          // integer cut short
      "\xFF"s,                              // a name longer than the file
      "\x08Username\xF3\x00\x00\x00\x00"s,  // a sub-item count of 0
      std::string(4096, '\x01'),
      "\x08RunCount\x13\x05\x00\x00\x00\x08Password\x8F"s,
  };
  // Whatever the loader makes of each byte string, the module is constructed. RunCount is at least
  // 1 after the start's increment, and the client keeps its default port.
  for (const auto& bytes : hostile) {
    WriteFileBytes(Cfg(), bytes);
    TdmMain dm(Options());
    EXPECT_GE(dm.Config().Value().RunCount, 1);
    EXPECT_EQ(dm.TcpClient().Port(), 27262);
  }
}

TEST_F(Settings, AnUnwritableSettingsFileIsLoggedAtTheEnd) {
  TdmMainOptions o = Options();
  // The folder in this path does not exist, so the save at the end cannot create the file.
  o.ConfigPath = dir_.File("missing-folder/wmqpt.cfg");
  {
    TdmMain dm(o);
    dm.DataModuleDestroy();
    // The two explicit calls and the module's destruction together leave exactly one log entry, so
    // the failing save is attempted once.
    dm.DataModuleDestroy();  // once only
  }
  EXPECT_EQ(log_.Entries().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(o.ConfigPath));
}

TEST_F(Settings, TheSessionIsReplacedWholeAndReadAsASnapshot) {
  TdmMain dm(Options());
  EXPECT_EQ(*dm.Session(), TSession{});  // a new module: empty and logged out
  TSession first;
  first.LoggedIn = true;
  first.User = "u";
  first.Tel1 = "t1";
  first.HomeCity = 40197;
  dm.SetSession(first);
  // The shared pointer keeps the snapshot that was current at this moment.
  const std::shared_ptr<const TSession> held = dm.Session();

  // A refused login clears LoggedIn and keeps the rest.
  dm.SetLoggedOut();
  EXPECT_FALSE(dm.LoggedIn());
  TSession expected = first;
  expected.LoggedIn = false;
  EXPECT_EQ(*dm.Session(), expected);

  // A snapshot taken earlier does not change under its reader.
  TSession second;
  second.LoggedIn = true;
  second.User = "v";
  dm.SetSession(second);
  // SetSession installs a new object instead of changing the old one, so the earlier pointer still
  // shows first.
  EXPECT_EQ(*held, first);
  EXPECT_EQ(*dm.Session(), second);
}

TEST(ConfigFileName, BesideTheExecutableOrInTheHomeFolder) {
  // When a home folder is given, the file goes into that folder, whatever the executable's path.
  EXPECT_EQ(ConfigFileName("/opt/wmqpt/wmqpt", "/home/u/wm"), "/home/u/wm/wmqpt.cfg");
  // The single-argument case, where the file sits beside the executable, is checked only when
  // WMQPT_HOME is unset in the environment.
  if (!std::getenv("WMQPT_HOME")) {
    testsupport::TempDir portable;
    EXPECT_EQ(ConfigFileName(portable.File("wmqpt")), portable.File("wmqpt.cfg"));
  }
}

}  // namespace
