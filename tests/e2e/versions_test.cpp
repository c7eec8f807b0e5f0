// The version store: the old copy of every overwritten file is saved under
// _BRIMLAKE_, in a folder named by that copy's own local last-write time.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>

#include "harness.h"

namespace e2e {
namespace {

// 2020-07-15 23:45:30.5 UTC: a summer date, late enough in the day that
// zones east of UTC are already on the next day.
constexpr int64_t SUMMER = 1594856730LL * SEC + 500000000;
// 2021-01-02 03:04:05 UTC: a winter date.
constexpr int64_t WINTER = 1609556645LL * SEC;

class Versions : public Test {
 protected:
  RunOptions tz(const std::string& zone) {
    RunOptions o;
    o.env.push_back({"TZ", zone});
    return o;
  }
  // The saved copy of rel (relative to the source root, '/'-separated) for
  // an old copy last written at t, in zone.
  std::string saved(const std::string& dst, const std::string& rel,
                    int64_t t, const std::string& zone) {
    std::string name = rel.substr(rel.rfind('/') + 1);
    return dst + "/_BRIMLAKE_/" + rel + "/" + stamp(t, zone) + "/" + name;
  }
};

struct ZoneCase {
  const char* zone;
  int64_t oldtime;
  const char* expect;  // the stamp, spelled out to check the harness too
};

class VersionStamps : public Versions,
                      public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(VersionStamps, OldCopyIsSavedUnderItsOwnLocalTime) {
  const ZoneCase& c = GetParam();
  ASSERT_EQ(stamp(c.oldtime, c.zone), c.expect);
  write("src/top.txt", "new top", T0);
  write("dst/top.txt", "old top", c.oldtime);
  write("src/a/b/nested.txt", "new nested", T0);
  write("dst/a/b/nested.txt", "old nested", c.oldtime + SEC);

  RunResult r = sync("src", "dst", tz(c.zone));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(sorted(r.lines()), sorted({synced(at("src/top.txt")),
                                       synced(at("src/a/b/nested.txt"))}));
  std::string top = std::string("dst/_BRIMLAKE_/top.txt/") + c.expect +
                    "/top.txt";
  EXPECT_EQ(read(top), "old top");
  EXPECT_EQ(mtime(top), c.oldtime);
  std::string nested = saved("dst", "a/b/nested.txt", c.oldtime + SEC, c.zone);
  EXPECT_EQ(read(nested), "old nested");
  EXPECT_EQ(mtime(nested), c.oldtime + SEC);
  // The destination has the new copies; the store holds exactly the two
  // saves and nothing else.
  EXPECT_EQ(read("dst/top.txt"), "new top");
  EXPECT_EQ(read("dst/a/b/nested.txt"), "new nested");
  std::vector<std::string> files;
  for (auto& e : tree("dst/_BRIMLAKE_"))
    if (e.second.kind != 'd') files.push_back(e.first);
  EXPECT_EQ(sorted(files),
            sorted({std::string("top.txt/") + c.expect + "/top.txt",
                    nested.substr(std::string("dst/_BRIMLAKE_/").size())}));
}

INSTANTIATE_TEST_SUITE_P(
    Zones, VersionStamps,
    ::testing::Values(
        ZoneCase{"UTC", SUMMER, "20200715T234530"},
        ZoneCase{"Asia/Kolkata", SUMMER, "20200716T051530"},  // +5:30
        ZoneCase{"America/New_York", SUMMER, "20200715T194530"},  // EDT
        ZoneCase{"America/New_York", WINTER, "20210101T220405"},  // EST
        ZoneCase{"UTC", -SEC, "19691231T235959"},  // before 1970
        ZoneCase{"UTC", 0, "19700101T000000"}),
    [](const ::testing::TestParamInfo<ZoneCase>& i) {
      std::string n = std::string(i.param.zone) + "_" + i.param.expect;
      for (char& ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
      return n;
    });

TEST_F(Versions, NewFilesAreNeverSaved) {
  write("src/a.txt", "a", T0);
  write("src/sub/b.txt", "b", T0);
  write("dst/unrelated.txt", "dst only", T0);
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.lines().size(), 2u);
  EXPECT_FALSE(exists("dst/_BRIMLAKE_"));
}

struct MarkerCase {
  const char* kind;
  bool folder;
};

class Markers : public Versions,
                public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(Markers, MarkerStopsSavingForItsFolderOnly) {
  const std::string marker = "src/m/_brimlake_noversioncontrol_";
  if (GetParam().folder) write(marker + "/inside", "marker folder", T0);
  else write(marker, "", T0);
  write("src/m/a.txt", "new a", T0 + SEC);
  write("dst/m/a.txt", "old a", T0);
  write("src/m/sub/b.txt", "new b", T0 + SEC);
  write("dst/m/sub/b.txt", "old b", T0);
  write("src/c.txt", "new c", T0 + SEC);
  write("dst/c.txt", "old c", T0);
  // A marker only in the destination has no effect.
  write("src/n/d.txt", "new d", T0 + SEC);
  write("dst/n/d.txt", "old d", T0);
  write("dst/n/_brimlake_noversioncontrol_", "", T0);

  RunResult r = sync("src", "dst", tz("UTC"));
  EXPECT_EQ(r.code, 0);
  std::vector<std::string> want = {
      synced(at("src/m/a.txt")), synced(at("src/m/sub/b.txt")),
      synced(at("src/c.txt")), synced(at("src/n/d.txt"))};
  want.push_back(synced(at(GetParam().folder ? marker + "/inside" : marker)));
  EXPECT_EQ(sorted(r.lines()), sorted(want));

  EXPECT_EQ(read("dst/m/a.txt"), "new a");
  EXPECT_FALSE(exists("dst/_BRIMLAKE_/m/a.txt")) << "saved in a marked folder";
  EXPECT_EQ(read(saved("dst", "m/sub/b.txt", T0, "UTC")), "old b");
  EXPECT_EQ(read(saved("dst", "c.txt", T0, "UTC")), "old c");
  EXPECT_EQ(read(saved("dst", "n/d.txt", T0, "UTC")), "old d");
  // The marker is mirrored like any entry.
  EXPECT_TRUE(exists(at("dst/m/_brimlake_noversioncontrol_")));
}

INSTANTIATE_TEST_SUITE_P(AsFileAndFolder, Markers,
                         ::testing::Values(MarkerCase{"file", false},
                                           MarkerCase{"folder", true}),
                         [](const ::testing::TestParamInfo<MarkerCase>& i) {
                           return std::string(i.param.kind);
                         });

TEST_F(Versions, VersionsAccumulateOverRuns) {
  const int64_t V0 = WINTER, V1 = WINTER + 3600 * SEC, V2 = WINTER + 7200 * SEC;
  write("dst/f.txt", "version 0", V0);
  write("src/f.txt", "version 1", V1);
  EXPECT_EQ(sync("src", "dst", tz("UTC")).lines().size(), 1u);
  write("src/f.txt", "version 2", V2);
  EXPECT_EQ(sync("src", "dst", tz("UTC")).lines().size(), 1u);
  // Back to an older time: still a change, and the newer copy is saved.
  write("src/f.txt", "version 1 again", V1);
  EXPECT_EQ(sync("src", "dst", tz("UTC")).lines().size(), 1u);

  EXPECT_EQ(read("dst/f.txt"), "version 1 again");
  std::map<std::string, std::string> store;
  for (auto& e : tree("dst/_BRIMLAKE_/f.txt"))
    if (e.second.kind == 'f') store[e.first] = e.second.content;
  // The copy saved last at V1 replaced the first one of the same stamp.
  EXPECT_EQ(store, (std::map<std::string, std::string>{
                       {stamp(V0, "UTC") + "/f.txt", "version 0"},
                       {stamp(V1, "UTC") + "/f.txt", "version 1"},
                       {stamp(V2, "UTC") + "/f.txt", "version 2"}}));
}

// Two old copies that print the same stamp are both kept: the later one
// goes into the stamp's next folder. So it is for two copies within one
// second, and for the hour that repeats when daylight saving ends.
TEST_F(Versions, OldCopiesOfOneStampAreAllKept) {
  // 2021-11-07 01:30 EDT (05:30 UTC) and 01:30 EST (06:30 UTC).
  const int64_t EDT = 1636263000LL * SEC, EST = EDT + 3600 * SEC;
  struct Case {
    const char* what;
    const char* zone;
    int64_t t1, t2, t3;  // the three versions' times
  } cases[] = {
      {"0.1 s and 0.6 s past one second", "UTC", WINTER + SEC / 10,
       WINTER + 6 * SEC / 10, WINTER + SEC},
      {"01:30 EDT and 01:30 EST", "America/New_York", EDT, EST, EST + 60 * SEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string d = std::string("dst-") + (c.t1 == EDT ? "dst" : "sec");
    std::string s = std::string("src-") + (c.t1 == EDT ? "dst" : "sec");
    ASSERT_EQ(stamp(c.t1, c.zone), stamp(c.t2, c.zone));
    write(d + "/f.txt", "first", c.t1);
    write(s + "/f.txt", "second", c.t2);
    EXPECT_EQ(sync(s, d, tz(c.zone)).lines().size(), 1u);
    write(s + "/f.txt", "third", c.t3);
    EXPECT_EQ(sync(s, d, tz(c.zone)).lines().size(), 1u);
    std::string v = d + "/_BRIMLAKE_/f.txt/" + stamp(c.t1, c.zone);
    EXPECT_EQ(read(v + "/f.txt"), "first");
    EXPECT_EQ(mtime(v + "/f.txt"), hundredns(c.t1));
    EXPECT_EQ(read(v + "-2/f.txt"), "second");
    EXPECT_EQ(mtime(v + "-2/f.txt"), hundredns(c.t2));
    EXPECT_EQ(read(d + "/f.txt"), "third");
    // Nothing else in the store; a run more prints nothing.
    std::vector<std::string> files;
    for (auto& e : tree(d + "/_BRIMLAKE_"))
      if (e.second.kind == 'f' && e.first != "log.htm")
        files.push_back(e.first);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_TRUE(sync(s, d, tz(c.zone)).lines().empty());
  }
}

// What a run cut short after its save leaves behind (the old copy saved,
// the destination not yet replaced) is found by the next run's save: it
// writes nothing more, and the copy completes.
TEST_F(Versions, ARunCutShortAfterItsSaveIsNotSavedTwice) {
  struct Case {
    const char* what;
    bool link;             // the saved version is the destination file
    const char* contents;  // else: a copy with these bytes
    bool again;            // a second version is expected
  } cases[] = {
      {"saved by link", true, "", false},
      {"saved by copy", false, "old copy", false},
      {"same size and time, other bytes", false, "odd copy", true},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string s = "src" + std::to_string(k), d = "dst" + std::to_string(k);
    k++;
    write(s + "/f.txt", "new copy", T0 + SEC);
    write(d + "/f.txt", "old copy", T0);
    std::string v = d + "/_BRIMLAKE_/f.txt/" + stamp(T0, "UTC");
    mkdir(v);
    if (c.link) {
      ASSERT_EQ(::link(at(d + "/f.txt").c_str(), at(v + "/f.txt").c_str()), 0);
    } else {
      write(v + "/f.txt", c.contents, T0);
    }
    RunResult r = sync(s, d, tz("UTC"));
    EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at(s + "/f.txt"))});
    EXPECT_EQ(read(d + "/f.txt"), "new copy");
    EXPECT_EQ(read(v + "/f.txt"), c.link ? "old copy" : c.contents);
    EXPECT_EQ(exists(v + "-2"), c.again);
    if (c.again) EXPECT_EQ(read(v + "-2/f.txt"), "old copy");
    std::vector<std::string> files;
    for (auto& e : tree(d + "/_BRIMLAKE_"))
      if (e.second.kind == 'f' && e.first != "log.htm")
        files.push_back(e.first);
    EXPECT_EQ(files.size(), c.again ? 2u : 1u);
  }
}

// A save that fails leaves the destination as it was; once the obstacle
// is gone, the next run saves and copies.
TEST_F(Versions, FailedSaveLeavesTheDestinationAndCatchesUpLater) {
  write("src/a.txt", "new", T0 + SEC);
  write("dst/a.txt", "old", T0);
  write("src/sub/b.txt", "new b", T0 + SEC);
  write("dst/sub/b.txt", "old b", T0);
  write("src/fresh.txt", "not saved, so copied", T0);
  write("dst/_BRIMLAKE_", "a file where the version folder goes", T0);

  RunResult r = sync("src", "dst", tz("UTC"));
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({failedbackup(3, at("dst/a.txt")),
                    failedbackup(3, at("dst/sub/b.txt")),
                    synced(at("src/fresh.txt"))}));
  EXPECT_EQ(read("dst/a.txt"), "old");
  EXPECT_EQ(mtime("dst/a.txt"), T0);
  EXPECT_EQ(read("dst/sub/b.txt"), "old b");
  EXPECT_EQ(read("dst/_BRIMLAKE_"), "a file where the version folder goes");

  ASSERT_EQ(unlink(at("dst/_BRIMLAKE_").c_str()), 0);
  r = sync("src", "dst", tz("UTC"));
  EXPECT_EQ(sorted(r.lines()), sorted({synced(at("src/a.txt")),
                                       synced(at("src/sub/b.txt"))}));
  EXPECT_EQ(read("dst/a.txt"), "new");
  EXPECT_EQ(read(saved("dst", "a.txt", T0, "UTC")), "old");
  EXPECT_EQ(read(saved("dst", "sub/b.txt", T0, "UTC")), "old b");
}

// A last-write time before 1601 cannot be a calendar time for the stamp:
// the save goes under 00000T000000, which no real time gives, and the copy
// goes on. ext4 cannot hold such a time; a small tmpfs can.
TEST_F(Versions, TimeBefore1601IsSavedUnderTheZeroStamp) {
  E2E_SKIP_UNLESS_ROOT("mounts a tmpfs");
  mkdir("fs");
  if (mount("tmpfs", at("fs").c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{at("fs")};
  // The year 1589: beyond a count of nanoseconds, so set in seconds.
  const time_t ancient = (time_t)-12000000000LL;
  write("src/a.txt", "new", T0);
  write("fs/dst/a.txt", "old", T0);
  struct timespec ts[2] = {{ancient, 0}, {ancient, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("fs/dst/a.txt").c_str(), ts, 0), 0);
  struct stat st;
  ASSERT_EQ(stat(at("fs/dst/a.txt").c_str(), &st), 0);
  ASSERT_EQ(st.st_mtim.tv_sec, ancient);
  RunResult r = sync("src", "fs/dst", tz("UTC"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/a.txt"))});
  if (!onwindows()) {
    EXPECT_EQ(read("fs/dst/_BRIMLAKE_/a.txt/00000T000000/a.txt"), "old");
  }
  std::vector<std::string> saved;
  for (auto& e : tree("fs/dst/_BRIMLAKE_"))
    if (e.second.kind == 'f') saved.push_back(e.first + "=" + e.second.content);
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(read("fs/dst/a.txt"), "new");
}

// A version path that would pass 779 units is a failed save (206): the
// destination keeps its copy.
TEST_F(Versions, VersionPathTooLongIsAFailedSave) {
  // The version path holds the name twice, plus the stamp: a destination
  // path of about 540 units gives one of over 800.
  std::string name(255, 'v');
  std::string dir = "src/" + std::string(250, 's');
  write(dir + "/" + name, "new", T0 + SEC);
  std::string dstfile = "dst/" + std::string(250, 's') + "/" + name;
  write(dstfile, "old", T0);
  ASSERT_LE((int)arg(at(dstfile)).size(), 779);
  ASSERT_GT((int)arg(at("dst/_BRIMLAKE_/" + std::string(250, 's') + "/" +
                        name + "/20210304T050607/" + name)).size(),
            779);
  RunResult r = sync("src", "dst", tz("UTC"));
  EXPECT_EQ(r.lines(),
            std::vector<std::string>{failedbackup(206, at(dstfile))});
  EXPECT_EQ(read(dstfile), "old");
}

}  // namespace
}  // namespace e2e
