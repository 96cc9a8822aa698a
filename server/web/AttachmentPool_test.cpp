// The attachment pool against the real database server, with
// MON$ATTACHMENTS as the witness: reuse, dead attachments replaced, the
// path followed, the switch, idle attachments released down to the one
// that holds the database open, and nothing left after Stop.
#include "server/web/AttachmentPool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/DatabaseError.h"
#include "common/IBTarvoAttachment.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/Konfiguration.h"
#include "common/testing/TestDatabase.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// User attachments of `db` other than the asking one.
int Attachments(const TestDatabase& db) {
  db::TIBRDATABASE connection;
  connection.SetDatabaseName(db.ConnectionString());
  connection.Open();
  db::TIBRQuery query(connection);
  query.SetSQL(
      "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  query.Open();
  const int n = static_cast<int>(query.AsInteger(0));
  query.Close();
  connection.Close();
  return n;
}

// Whether the attachment `id` of `db` is still there.
bool AttachmentExists(const TestDatabase& db, int64_t id) {
  db::TIBRDATABASE connection;
  connection.SetDatabaseName(db.ConnectionString());
  connection.Open();
  db::TIBRQuery query(connection);
  query.SetSQL("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + std::to_string(id));
  query.Open();
  const bool there = query.AsInteger(0) == 1;
  query.Close();
  connection.Close();
  return there;
}

class AttachmentPoolDb : public ::testing::Test {
 protected:
  void SetUp() override {
    Konfiguration().Datenbankpfad = first.ConnectionString();
    Konfiguration().DbPool = true;
  }
  void TearDown() override {
    pool.Stop();
    Konfiguration().Datenbankpfad = "";
    Konfiguration().DbPool = true;
  }
  std::string First() const { return first.ConnectionString(); }

  TestDatabase first{TestDatabase::Schema::None};
  TAttachmentPool pool{{.idleTime = 300ms, .interval = 50ms}};
};

TEST_F(AttachmentPoolDb, ReusesGivenBackAttachmentsAndReplacesDeadOnes) {
  db::TAttachment a = pool.Acquire(First());
  db::TAttachment b = pool.Acquire(First());
  const int64_t idA = a.Id(), idB = b.Id();
  EXPECT_NE(idA, idB);
  EXPECT_EQ(pool.InUseCount(), 2u);
  pool.Release(std::move(a));
  pool.Release(std::move(b));
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_EQ(pool.PeakInUse(), 2u);

  // The one given back last comes out first; no new attachment is made.
  db::TAttachment again = pool.Acquire(First());
  EXPECT_EQ(again.Id(), idB);
  EXPECT_EQ(Attachments(first), 2);

  // An administrator (or a restart of the database server) ends the idle
  // one: the next Acquire drops it and attaches afresh, without an error.
  first.Execute("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + std::to_string(idA));
  db::TAttachment fresh = pool.Acquire(First());
  ASSERT_TRUE(fresh.Alive());
  EXPECT_NE(fresh.Id(), idA);
  EXPECT_EQ(pool.IdleCount(), 0u);
  pool.Release(std::move(again));
  pool.Release(std::move(fresh));
  EXPECT_EQ(Attachments(first), 2);

  // Stop detaches every idle attachment; what comes back later is detached.
  db::TAttachment late = pool.Acquire(First());
  pool.Stop();
  EXPECT_EQ(Attachments(first), 1);
  pool.Release(std::move(late));
  EXPECT_EQ(Attachments(first), 0);
  EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST_F(AttachmentPoolDb, AnotherPathEmptiesThePoolAndOldAttachmentsAreNotKept) {
  TestDatabase second{TestDatabase::Schema::None};
  db::TAttachment onFirst = pool.Acquire(First());
  db::TAttachment stillOnFirst = pool.Acquire(First());
  pool.Release(std::move(onFirst));
  EXPECT_EQ(Attachments(first), 2);

  db::TAttachment onSecond = pool.Acquire(second.ConnectionString());
  EXPECT_EQ(Attachments(first), 1);  // the idle one went at once
  pool.Release(std::move(stillOnFirst));
  EXPECT_EQ(Attachments(first), 0);  // the old path's comes back and goes
  pool.Release(std::move(onSecond));
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(Attachments(second), 1);

  // There and back: an attachment made before the path changed is not kept
  // when it comes back after the path returned (the file at the path may
  // have been replaced meanwhile).
  db::TAttachment before = pool.Acquire(First());
  db::TAttachment other = pool.Acquire(second.ConnectionString());
  db::TAttachment after = pool.Acquire(First());
  pool.Release(std::move(other));
  pool.Release(std::move(after));
  pool.Release(std::move(before));
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(Attachments(first), 1);
  EXPECT_EQ(Attachments(second), 0);
  pool.Stop();  // before `second` is dropped
}

TEST_F(AttachmentPoolDb, SwitchedOffEveryAcquireAttachesAndEveryReleaseDetaches) {
  Konfiguration().DbPool = false;
  db::TAttachment a = pool.Acquire(First());
  const int64_t id = a.Id();
  pool.Release(std::move(a));
  EXPECT_EQ(Attachments(first), 0);
  db::TAttachment b = pool.Acquire(First());
  EXPECT_NE(b.Id(), id);
  pool.Release(std::move(b));
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(Attachments(first), 0);

  // The held attachment keeps the database open, but is never handed out.
  pool.Start();
  ASSERT_TRUE(WaitFor([&] { return pool.HeldAttachmentId() != 0; }));
  const int64_t held = pool.HeldAttachmentId();
  db::TAttachment c = pool.Acquire(First());
  EXPECT_NE(c.Id(), held);
  pool.Release(std::move(c));
  EXPECT_EQ(Attachments(first), 1);
}

TEST_F(AttachmentPoolDb, IdleAttachmentsAreReleasedDownToTheOneThatHoldsTheDatabase) {
  pool.Start();
  std::vector<db::TAttachment> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(pool.Acquire(First()));
  EXPECT_LE(Attachments(first), 5);  // the hold may have attached before the first Acquire
  for (auto& a : busy) pool.Release(std::move(a));
  // The one left is the hold's (it may take over only after the others
  // went, so the count alone can be reached first).
  EXPECT_TRUE(
      WaitFor([&] { return Attachments(first) == 1 && pool.IdleCount() == 1 && pool.HeldAttachmentId() != 0; }));
  const int64_t held = pool.HeldAttachmentId();
  ASSERT_NE(held, 0);

  // Idle periods come and go: the database stays open through the same
  // attachment all along, it is not detached and attached afresh.
  for (int period = 1; period <= 4; ++period) {
    std::this_thread::sleep_for(400ms);  // longer than the idle time
    EXPECT_EQ(Attachments(first), 1) << "idle period " << period;
    EXPECT_TRUE(AttachmentExists(first, held)) << "the hold was replaced in idle period " << period;
  }
  int64_t after = 0;
  EXPECT_TRUE(WaitFor([&] { return (after = pool.HeldAttachmentId()) != 0; }));
  EXPECT_EQ(after, held);

  // Killed, it is replaced at the next check.
  first.Execute("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + std::to_string(held));
  EXPECT_TRUE(WaitFor([&] {
    const int64_t now = pool.HeldAttachmentId();
    return now != 0 && now != held;
  }));
  EXPECT_EQ(Attachments(first), 1);
  pool.Stop();
  EXPECT_EQ(Attachments(first), 0);
}

TEST_F(AttachmentPoolDb, ADatabaseFileReplacedAtTheSamePathIsOpenedAfterStop) {
  pool.Start();
  ASSERT_TRUE(WaitFor([&] { return pool.HeldAttachmentId() != 0; }));
  const int64_t oldStamp = db::TAttachment::Attach(First()).CreationStamp();
  std::vector<db::TAttachment> used;
  for (int i = 0; i < 3; ++i) used.push_back(pool.Acquire(First()));
  db::TAttachment late = std::move(used.back());
  used.pop_back();
  for (auto& a : used) pool.Release(std::move(a));

  // A restore puts another file at the path while idle attachments exist.
  // The database server keeps giving the path's attachments the file it
  // has open: requests go on without an error, all on the old file.
  TestDatabase replacement{TestDatabase::Schema::None};
  const int64_t newStamp = db::TAttachment::Attach(replacement.ConnectionString()).CreationStamp();
  ASSERT_NE(newStamp, oldStamp);
  ASSERT_EQ(std::rename(replacement.Path().c_str(), first.Path().c_str()), 0);
  for (int i = 0; i < 3; ++i) {
    db::TAttachment a = pool.Acquire(First());
    EXPECT_EQ(a.CreationStamp(), oldStamp);
    pool.Release(std::move(a));
  }

  // Stopping the listener ("Anhalten") lets the old file go; the next
  // attachment opens the new one.
  pool.Stop();
  pool.Release(std::move(late));
  pool.Start();
  db::TAttachment a = pool.Acquire(First());
  EXPECT_EQ(a.CreationStamp(), newStamp);
  pool.Release(std::move(a));
}

TEST_F(AttachmentPoolDb, TheHoldFollowsThePathAndRetriesAnUnreachableDatabase) {
  Konfiguration().Datenbankpfad =
      "localhost/3050:" + TestDatabase::DataFolder() + "/fehlt-" + std::to_string(::getpid()) + ".fdb";
  pool.Start();
  EXPECT_THROW(pool.Acquire(Konfiguration().Datenbankpfad.get()), db::EDatabaseError);
  EXPECT_EQ(pool.InUseCount(), 0u);
  EXPECT_EQ(pool.HeldAttachmentId(), 0);

  Konfiguration().Datenbankpfad = First();
  ASSERT_TRUE(WaitFor([&] { return pool.HeldAttachmentId() != 0; }));
  EXPECT_EQ(Attachments(first), 1);

  Konfiguration().Datenbankpfad = "";  // nothing configured: nothing held
  EXPECT_TRUE(WaitFor([&] { return Attachments(first) == 0; }));
  EXPECT_EQ(pool.HeldAttachmentId(), 0);
}

}  // namespace
}  // namespace tarvo::server
