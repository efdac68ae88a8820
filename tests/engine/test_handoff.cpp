// Hand-off between the session side and the audio side: update rings,
// mirrors, peer slots, deferred frees and the retries after a full ring.
// The audio thread is simulated by calling the audio callback's entry and
// exit directly (what AudioProc does before and after mixing).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "engine/njclient.h"
#include "support/temp_dir.h"

namespace
{

// Both threads are played by the one test thread here: a test issues session commands, then
// chooses when a callback runs and when the session side cleans up, so each interleaving is exact
// and repeatable. The tests look into the client's rings, masks and mirrors directly, which works
// only because no second thread is running.
class HandoffTest : public ::testing::Test
{
protected:
  std::unique_ptr<NJClient> c = std::make_unique<NJClient>();

  // Runs n complete, empty callbacks. Nothing is mixed; entering and leaving is enough for queued
  // updates to be applied to the mirrors.
  void audioPass(int n = 1)
  {
    for (int i = 0; i < n; i++)
    {
      c->audioCallbackBegin(48000);
      c->audioCallbackEnd();
    }
  }
  // Plays one round of the session thread's housekeeping. It empties the retirement queues only as
  // far as the audio side allows, so a call made between audioCallbackBegin and audioCallbackEnd
  // may leave entries waiting.
  void sessionPass()
  {
    c->drainArmRequests();
    c->drainDeferredDelete();
    c->drainLocalChannelDeferredDelete();
    c->drainRemoteUserDeferredDelete();
  }
  // Alternates both sides until nothing is left to retry (bounded).
  void settle()
  {
    // One round may not be enough, because resent state goes through the same bounded rings and
    // can fill them again. The masks show what still has to be sent and the rings what still has
    // to be applied, so both must be clear. Hitting the limit of 64 is not reported here; the
    // caller's own expectations then fail.
    for (int i = 0; i < 64; i++)
    {
      audioPass();
      sessionPass();
      if (!c->m_locchan_resync_mask && !c->m_peer_resync_mask && !c->m_peer_pending_remove_mask &&
          !c->m_peer_codec_resync_mask &&
          c->m_remoteuser_update_q.empty() && c->m_locchan_update_q.empty())
        break;
    }
    // Applies whatever the last session pass queued if the loop ran out of rounds, and gives the
    // generation one more step.
    audioPass();
  }
  void addUser(const std::string& name, int ch = 0, int flags = 0)
  {
    // The 1 marks the channel as present; the same record with 0 takes it away. Repeating a name
    // with another channel number extends the existing user instead of creating a second one.
    c->handleUserInfoRecord(name.c_str(), 1, ch, flags, "ch");
  }
  int activePeers() const
  {
    // Counts what the audio side believes, not the session's user list. The two differ while
    // updates are queued, and also when there are more users than slots.
    int n = 0;
    for (int s = 0; s < MAX_PEERS; s++) n += c->m_peer_mirror[s].active ? 1 : 0;
    return n;
  }
  larkspan::ChannelMirror& chm(int slot, int ch) { return c->m_peer_mirror[slot].channels[ch]; }
};

// ---------------------------------------------------------------- local channels

TEST_F(HandoffTest, LocalChannelSettingsReachTheMirrorOnlyThroughTheAudioSide)
{
  // Most values follow a bool that says whether to apply them. The source 0x400 | 2 is 1026 and
  // must arrive whole, with its high bit intact.
  c->SetLocalChannelInfo(3, "gtr", true, 0x400 | 2, true, 96, true, true, true, 4, true, 0x2);
  auto& m = c->m_locchan_mirror[3];
  EXPECT_FALSE(m.active); // nothing is applied before a callback runs
  audioPass();
  EXPECT_TRUE(m.active);
  EXPECT_EQ(m.srcch, 0x400 | 2);
  EXPECT_EQ(m.bitrate, 96);
  EXPECT_TRUE(m.bcast);
  EXPECT_EQ(m.outch, 4);
  EXPECT_EQ(m.flags, 0x2);

  c->SetLocalChannelMonitoring(3, true, 0.5f, true, -0.25f, true, true, false, false);
  audioPass();
  EXPECT_EQ(m.volume, 0.5f);
  EXPECT_EQ(m.pan, -0.25f);
  EXPECT_TRUE(m.mute);
  EXPECT_FALSE(m.solo);

  // Only the flagged fields change.
  c->SetLocalChannelMonitoring(3, false, 0.0f, false, 0.0f, false, false, true, true);
  audioPass();
  EXPECT_EQ(m.volume, 0.5f);
  EXPECT_TRUE(m.mute);
  EXPECT_TRUE(m.solo);

  c->DeleteLocalChannel(3);
  audioPass();
  EXPECT_FALSE(m.active);
  // Removal puts the mirror back to its defaults instead of only clearing active, so the next
  // channel using index 3 does not inherit output 4, volume 0.5 or bitrate 96.
  EXPECT_EQ(m.outch, -1);
  EXPECT_EQ(m.volume, 1.0f);
  EXPECT_EQ(m.bitrate, 0);
  EXPECT_FALSE(m.bcast);
}

TEST_F(HandoffTest, RemovalFlushesPendingFramesAsOneBlock)
{
  c->SetLocalChannelInfo(0, "a", false, 0, false, 0, true, true);
  audioPass();
  auto& m = c->m_locchan_mirror[0];
  // Stands in for a callback that has collected 100 stereo frames without handing them on. Only
  // the last frame of each channel is marked, which is enough to catch a short copy or a wrong
  // offset.
  m.pending_frames = 100;
  m.pending_nch = 2;
  m.pending[0][99] = 0.5f;
  m.pending[1][99] = -0.5f;
  c->DeleteLocalChannel(0);
  audioPass();
  // peek leaves the block in the ring, so the pointer stays usable for the checks below.
  larkspan::BroadcastBlock* b = m.bcast_ring.peek();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->frames, 100);
  EXPECT_EQ(b->nch, 2);
  EXPECT_EQ(b->attr, 2);
  EXPECT_EQ(b->samples[99], 0.5f);
  // The channels lie one after the other, spaced by the real frame count and not by the buffer's
  // capacity. With 100 frames the second channel starts at index 100 and its last sample is at
  // 199.
  EXPECT_EQ(b->samples[100 + 99], -0.5f);
  EXPECT_EQ(m.pending_frames, 0);
}

TEST_F(HandoffTest, ProcessorRingReachesOnlyValidChannels)
{
  // The unary plus turns the captureless lambda into a plain function pointer, so the pointer
  // stored in the mirror can be compared with it.
  auto fn = +[](float*, int, void*) {};
  int inst = 0;
  c->SetLocalChannelProcessor(5, fn, &inst);
  c->SetLocalChannelProcessor(40, fn, &inst); // outside the mirrors: ignored
  audioPass();
  EXPECT_EQ(c->m_locchan_mirror[5].processor, fn);
  EXPECT_EQ(c->m_locchan_mirror[5].processor_inst, &inst);
}

// Commands made while no audio callback runs (not connected) must not fill
// the ring and lose the channel that is set up last.
TEST_F(HandoffTest, UpdatesMadeWhileAudioIsStoppedAreNotLost)
{
  // No callback empties the ring, so these 40 calls fill it to capacity. From then on new updates
  // cannot be queued, and the channels concerned have to be remembered in the resync mask.
  for (int i = 0; i < 40; i++) c->SetLocalChannelMonitoring(1, true, 0.01f * i, false, 0, false, false, false, false);
  EXPECT_EQ(c->m_locchan_update_q.size(), c->m_locchan_update_q.capacity());
  // What a connection sets up afterwards.
  c->SetLocalChannelInfo(0, "main", true, 0, true, 64, true, true, true, 0, true, 0);
  c->SetLocalChannelMonitoring(0, true, 0.8f, true, 0.1f, true, false, true, false);
  // The ring still holds older volumes for channel 1, such as 0.0 and 0.01. The resend has to come
  // after them and carry the current state, so that the mirror ends at 0.99 and not at a stale
  // value.
  c->SetLocalChannelMonitoring(1, true, 0.99f, false, 0, false, false, false, false);

  settle();
  auto& m0 = c->m_locchan_mirror[0];
  EXPECT_TRUE(m0.active);
  EXPECT_TRUE(m0.bcast);
  EXPECT_EQ(m0.bitrate, 64);
  EXPECT_EQ(m0.volume, 0.8f);
  EXPECT_EQ(m0.pan, 0.1f);
  // Channel 1 never had a SetLocalChannelInfo call; a monitoring command alone is enough to bring
  // a channel into being.
  EXPECT_TRUE(c->m_locchan_mirror[1].active);
  EXPECT_EQ(c->m_locchan_mirror[1].volume, 0.99f);
  EXPECT_EQ(c->m_locchan_resync_mask, 0u);
}

TEST_F(HandoffTest, DeletionWithAFullRingStillClearsTheMirror)
{
  c->SetLocalChannelInfo(2, "x", false, 0, false, 0, true, true);
  audioPass();
  ASSERT_TRUE(c->m_locchan_mirror[2].active);
  // Channel 7 is used only to fill the ring, so the deletion of channel 2 that follows finds no
  // room.
  for (int i = 0; i < 40; i++) c->SetLocalChannelMonitoring(7, true, 0.5f, false, 0, false, false, false, false);
  c->DeleteLocalChannel(2);
  // The session side forgets the channel immediately, even though the audio side has not been told
  // yet. The mirror follows only once settle has resent the removal.
  EXPECT_EQ(c->GetLocalChannelInfo(2, nullptr, nullptr, nullptr), nullptr);
  settle();
  EXPECT_FALSE(c->m_locchan_mirror[2].active);
  EXPECT_TRUE(c->m_locchan_deferred_delete_q.empty());
  // Objects waiting to be freed can also sit in this overflow list, so an empty queue alone would
  // not prove that the channel was freed.
  EXPECT_TRUE(c->m_locchan_deferred_overflow.empty());
}

// ---------------------------------------------------------------- deferred frees

TEST_F(HandoffTest, FreedAtOnceWhileTheAudioSideIsOutOfTheEngine)
{
  // No callback has been entered since the client was created, so nothing on the audio side can
  // still hold the object and a single drain frees it.
  c->SetLocalChannelInfo(0, "a", false, 0, false, 0, false, false);
  c->DeleteLocalChannel(0);
  sessionPass();
  EXPECT_TRUE(c->m_locchan_deferred_delete_q.empty());

  addUser("bob");
  // Bob's only channel goes away, and a user without channels is dropped from the list altogether.
  c->handleUserInfoRecord("bob", 0, 0, 0, "");
  EXPECT_EQ(c->GetNumUsers(), 0);
  sessionPass();
  EXPECT_TRUE(c->m_remoteuser_deferred_delete_q.empty());
  // Free slots hold null, so a search for null must be refused explicitly or it would match the
  // first free slot.
  EXPECT_EQ(c->findRemoteUserSlot(nullptr), -1);
}

TEST_F(HandoffTest, FreedOnlyAfterTheGenerationMovedOn)
{
  struct Case
  {
    const char* what;
    bool leave; // the running callback returns (else two more callbacks start)
  };
  // There are two independent proofs that a callback can no longer hold a retired object: the
  // audio side has left the engine, or the generation has advanced by two. Each case starts with
  // an empty queue because the one before it ended with one.
  for (const Case cs : {Case{"callback returns", true}, Case{"two more callbacks", false}})
  {
    auto& q = c->m_locchan_deferred_delete_q;
    c->SetLocalChannelInfo(0, "a", false, 0, false, 0, false, false);
    audioPass();
    // Retiring must happen inside this callback. Its generation is the one the deleted channel is
    // measured against.
    c->audioCallbackBegin(48000); // a callback is running
    c->DeleteLocalChannel(0);
    sessionPass();
    EXPECT_EQ(q.size(), 1u) << cs.what;
    c->audioCallbackEnd();
    if (cs.leave)
    {
      sessionPass();
      EXPECT_TRUE(q.empty()) << cs.what;
      continue;
    }
    c->audioCallbackBegin(48000); // generation + 1: the old callback may still run
    sessionPass();
    EXPECT_EQ(q.size(), 1u) << cs.what;
    c->audioCallbackEnd();
    c->audioCallbackBegin(48000); // generation + 2
    sessionPass();
    // A callback is running at this moment, so the release rests on the generation count alone. If
    // the retirement happened at generation 5, the drain holds the object at 6 and frees it at 7.
    EXPECT_TRUE(q.empty()) << cs.what;
    c->audioCallbackEnd();
  }
}

// The user disappears from the session's slot table while the callback still runs, but the object
// itself stays in the deferred queue until that callback has ended.
TEST_F(HandoffTest, RemoteUserRetiredWhileCallbackRunsWaitsForIt)
{
  addUser("amy");
  audioPass();
  c->audioCallbackBegin(48000);
  c->handleUserInfoRecord("amy", 0, 0, 0, "");
  sessionPass();
  EXPECT_EQ(c->m_remoteuser_deferred_delete_q.size(), 1u);
  // The slot is free for the next user at once; its removal is queued first.
  EXPECT_EQ(c->m_peer_slots[0], nullptr);
  c->audioCallbackEnd();
  sessionPass();
  EXPECT_TRUE(c->m_remoteuser_deferred_delete_q.empty());
}

// ---------------------------------------------------------------- peers

TEST_F(HandoffTest, PeerSlotsAreReusedLowestFirst)
{
  RemoteUser a, b, d, e;
  EXPECT_EQ(c->allocRemoteUserSlot(nullptr), -1);
  EXPECT_EQ(c->allocRemoteUserSlot(&a), 0);
  EXPECT_EQ(c->allocRemoteUserSlot(&b), 1);
  EXPECT_EQ(c->allocRemoteUserSlot(&d), 2);
  // Slots 0 to 2 are taken and slot 3 has never been used. After this release the next user must
  // get slot 1, not 3. The two calls after it use indexes outside the table and must change
  // nothing.
  c->releaseRemoteUserSlot(1);
  c->releaseRemoteUserSlot(-1);
  c->releaseRemoteUserSlot(64);
  EXPECT_EQ(c->allocRemoteUserSlot(&e), 1);
  EXPECT_EQ(c->findRemoteUserSlot(&d), 2);
  EXPECT_EQ(c->findRemoteUserSlot(&b), -1);
  // The slots point to RemoteUser objects on this function's stack, while the client belongs to
  // the fixture and outlives them. Emptying the table keeps dangling pointers out of it.
  for (int i = 0; i < MAX_PEERS; i++) c->releaseRemoteUserSlot(i);
}

TEST_F(HandoffTest, PeerStateReachesTheMirror)
{
  c->handleUserInfoRecord("ann", 1, 0, 0, "a");
  c->handleUserInfoRecord("ann", 1, 5, 0x2, "b");
  c->SetUserState(0, true, 0.7f, true, -0.5f, true, true);
  // The first pair is false, so the subscription stays as the announcement left it. That is why
  // submask below still contains channel 5.
  c->SetUserChannelState(0, 5, false, false, true, 0.25f, true, 0.5f, true, true, true, true, true, 6);
  audioPass();
  const int slot = 0;
  auto& p = c->m_peer_mirror[slot];
  EXPECT_TRUE(p.active);
  EXPECT_EQ(p.uidx, 0);
  // Bits 0 and 5 give 0x21. The gap between the channel numbers shows that masks are indexed by
  // channel number and not by order of arrival.
  EXPECT_EQ(p.presentmask, (1u << 0) | (1u << 5));
  EXPECT_EQ(p.submask, (1u << 0) | (1u << 5));
  EXPECT_EQ(p.mutedmask, 1u << 5);
  EXPECT_EQ(p.solomask, 1u << 5);
  EXPECT_TRUE(p.muted);
  EXPECT_EQ(p.volume, 0.7f);
  EXPECT_EQ(p.pan, -0.5f);
  EXPECT_TRUE(chm(slot, 5).present);
  EXPECT_TRUE(chm(slot, 5).muted);
  EXPECT_TRUE(chm(slot, 5).solo);
  EXPECT_EQ(chm(slot, 5).volume, 0.25f);
  EXPECT_EQ(chm(slot, 5).pan, 0.5f);
  EXPECT_EQ(chm(slot, 5).outch, 6);
  EXPECT_EQ(chm(slot, 5).flags, 0x2);
  // Equal counts mean that no published channel change is still on its way to the mirror.
  EXPECT_EQ(c->GetChannelInfoPublishCount(slot, 5), c->GetChannelInfoApplyCount(slot, 5));
  EXPECT_EQ(c->GetChannelInfoApplyCount(slot, 5), 2u); // announcement + our change

  c->publishPeerCodecSwap(slot, 5, NJ_CODEC_FLAC);
  audioPass();
  EXPECT_EQ(chm(slot, 5).codec, NJ_CODEC_FLAC);
}

TEST_F(HandoffTest, NextStreamsQueueAndRetireTheOldest)
{
  addUser("q");
  audioPass();
  auto& m = chm(0, 0);

  // Early in a session the first stream starts at once.
  c->m_interval_count = 1;
  DecodeState* first = new DecodeState;
  ASSERT_TRUE(c->publishPeerNextDs(0, 0, first, 0, false));
  audioPass();
  EXPECT_EQ(m.ds.get(), first);

  // From the second interval on streams wait for the boundary.
  c->m_interval_count = 2;
  DecodeState* q[3] = {new DecodeState, new DecodeState, new DecodeState};
  // All three arrive in one callback, with room for two. q[0] and q[1] fill the queue; q[2] then
  // retires q[0], moves q[1] to the front and takes the second place. The playing stream is not
  // touched.
  for (DecodeState* ds : q) ASSERT_TRUE(c->publishPeerNextDs(0, 0, ds, 7, true));
  audioPass();
  EXPECT_EQ(m.ds.get(), first);
  EXPECT_EQ(m.next_ds[0].get(), q[1]); // q[0] was pushed out
  EXPECT_EQ(m.next_ds[1].get(), q[2]);
  EXPECT_EQ(c->m_ds_deferred_delete_q.size(), 1u);

  // A silent interval pushes out the oldest queued stream only when full.
  ASSERT_TRUE(c->publishPeerNextDs(0, 0, nullptr, 0, false));
  audioPass();
  // The queue was full with q[1] and q[2], so the silent entry retires q[1], q[2] moves forward
  // and the null takes the last place. The deferred queue now holds q[0] and q[1].
  EXPECT_EQ(m.next_ds[0].get(), q[2]);
  EXPECT_EQ(m.next_ds[1].get(), nullptr);
  EXPECT_EQ(c->m_ds_deferred_delete_q.size(), 2u);
  sessionPass();
  EXPECT_TRUE(c->m_ds_deferred_delete_q.empty());

  // Leaving the present mask retires current and queued streams at once.
  c->handleUserInfoRecord("q", 1, 1, 0, "other"); // keep the user alive
  c->handleUserInfoRecord("q", 0, 0, 0, "");
  audioPass();
  EXPECT_EQ(m.ds.get(), nullptr);
  EXPECT_EQ(m.next_ds[0].get(), nullptr);
  EXPECT_FALSE(m.present);
  // These two are the stream that was playing and q[2]. The queued null has nothing to retire.
  EXPECT_EQ(c->m_ds_deferred_delete_q.size(), 2u);
  sessionPass();
}

TEST_F(HandoffTest, StreamsThatCannotBeHandedOnAreFreedBySender)
{
  // Bad slot or channel: freed at once (ASan reports a leak otherwise).
  EXPECT_FALSE(c->publishPeerNextDs(-1, 0, new DecodeState, 0, false));
  // publishPeerNextDs takes ownership even when it returns false, so a caller must not delete or
  // reuse the stream after a failed call.
  EXPECT_FALSE(c->publishPeerNextDs(64, 0, new DecodeState, 0, false));
  EXPECT_FALSE(c->publishPeerNextDs(0, 32, new DecodeState, 0, true));
  // A full ring.
  while (c->m_remoteuser_update_q.try_push(larkspan::PeerVolPanUpdate{0, false, 1.0f, 0.0f}))
  {
  }
  const uint64_t before = c->rmuser_upd;
  EXPECT_FALSE(c->publishPeerNextDs(0, 0, new DecodeState, 0, true));
  EXPECT_EQ(c->rmuser_upd, before + 1);
  // A record naming a bad slot reaching the audio side retires its stream.
  audioPass();
  // Pushed straight into the ring, past the sender's own range check. The ring entry owns the
  // stream, so the audio side has to retire it even though slot 70 has no mirror to put it in.
  c->m_remoteuser_update_q.try_push(larkspan::PeerNextDsUpdate{70, 0, 0, new DecodeState});
  audioPass();
  EXPECT_EQ(c->m_ds_deferred_delete_q.size(), 1u);
  sessionPass();
}

// One roster message can announce dozens of musicians at once; none of them
// may stay silent because the ring was full when they arrived.
TEST_F(HandoffTest, BurstOfNewUsersReachesTheAudioSideEventually)
{
  // Two records per user make 80 announcements with no callback in between, which is more than the
  // ring can take.
  constexpr int kUsers = 40;
  for (int i = 0; i < kUsers; i++)
  {
    addUser("user" + std::to_string(i), 0, 0);
    addUser("user" + std::to_string(i), 3, 0x2);
  }
  EXPECT_GT(c->rmuser_upd, 0u); // the ring did overflow
  settle();
  EXPECT_EQ(activePeers(), kUsers);
  for (int s = 0; s < kUsers; s++)
  {
    auto& p = c->m_peer_mirror[s];
    EXPECT_EQ(p.presentmask, (1u << 0) | (1u << 3)) << s;
    // Users take the lowest free slot in order of arrival, so user number s sits in slot s with
    // list index s. A lost or swapped resend would show up here.
    EXPECT_EQ(p.uidx, s) << s;
    EXPECT_EQ(chm(s, 3).flags, 0x2) << s;
  }
  EXPECT_EQ(c->m_peer_resync_mask, 0u);
}

TEST_F(HandoffTest, FullStateOfAUserWithEveryChannelFitsTheRing)
{
  for (int ch = 0; ch < MAX_USER_CHANNELS; ch++) addUser("wide", ch);
  settle();
  RemoteUser* u = c->m_remote_user_list.Get(0);
  // Written directly into the session's copy without publishing anything. The mirrors can
  // therefore learn these codecs only from the full resend.
  for (int ch = 0; ch < MAX_USER_CHANNELS; ch++) u->channels[ch].codec = NJ_CODEC_FLAC;
  // A lost update forces the whole state, codecs included, to be sent again.
  while (c->m_remoteuser_update_q.try_push(larkspan::PeerVolPanUpdate{9, false, 1.0f, 0.0f}))
  {
  }
  // The ring is full of updates for slot 9, which no user holds here. This volume change cannot be
  // queued, so it marks slot 0 for a complete resend.
  c->SetUserState(0, true, 0.3f, false, 0, false, false);
  ASSERT_NE(c->m_peer_resync_mask, 0u);
  settle();
  EXPECT_EQ(c->m_peer_resync_mask, 0u);
  EXPECT_EQ(c->m_peer_codec_resync_mask, 0u);
  EXPECT_EQ(c->m_peer_mirror[0].volume, 0.3f);
  EXPECT_EQ(c->m_peer_mirror[0].presentmask, 0xffffffffu);
  for (int ch = 0; ch < MAX_USER_CHANNELS; ch++) EXPECT_EQ(chm(0, ch).codec, NJ_CODEC_FLAC) << ch;
}

TEST_F(HandoffTest, RemovalThatFindsTheRingFullKeepsTheSlotUntilSent)
{
  addUser("old");
  audioPass();
  DecodeState* ds = new DecodeState;
  // With the interval count at 0 the stream becomes the playing one at once instead of waiting in
  // the queue.
  c->m_interval_count = 0;
  ASSERT_TRUE(c->publishPeerNextDs(0, 0, ds, 0, false));
  audioPass();
  ASSERT_EQ(chm(0, 0).ds.get(), ds);

  while (c->m_remoteuser_update_q.try_push(larkspan::PeerVolPanUpdate{9, false, 1.0f, 0.0f}))
  {
  }
  c->handleUserInfoRecord("old", 0, 0, 0, "");
  EXPECT_NE(c->m_peer_pending_remove_mask & 1u, 0u);
  // A newcomer must not inherit slot 0 and its stream.
  addUser("new");
  // Nothing has been taken out of the ring, so the removal still cannot be sent and slot 0 stays
  // reserved.
  c->drainRemoteUserDeferredDelete(); // ring still full: nothing can move
  // The newcomer is placed in slot 1 although the old user has left. Given slot 0, it could be hit
  // by the late removal or be heard with the old stream.
  EXPECT_NE(c->m_peer_slots[1], nullptr);
  settle();
  EXPECT_EQ(c->m_peer_pending_remove_mask, 0u);
  EXPECT_FALSE(c->m_peer_mirror[0].active);
  EXPECT_TRUE(c->m_peer_mirror[1].active);
  EXPECT_EQ(chm(0, 0).ds.get(), nullptr);
  sessionPass();
}

TEST_F(HandoffTest, DisconnectLeavesNoMirrorWhateverTheNumberOfUsers)
{
  // Settling after every eighth user keeps the ring from backing up during setup. Users beyond
  // MAX_PEERS stay in the user list without a slot.
  constexpr int kUsers = 70; // more than the slots, and more than the ring holds
  for (int i = 0; i < kUsers; i++)
  {
    addUser("u" + std::to_string(i));
    if (i % 8 == 7) settle();
  }
  settle();
  ASSERT_EQ(activePeers(), MAX_PEERS);
  c->m_interval_count = 0;
  // Gives every ninth slot a playing stream, so the cleanup has to retire streams as well as clear
  // flags.
  for (int s = 0; s < MAX_PEERS; s += 9)
  {
    ASSERT_TRUE(c->publishPeerNextDs(s, 0, new DecodeState, 0, false));
  }
  audioPass();
  // Fill the ring so most removals cannot be pushed.
  while (c->m_remoteuser_update_q.try_push(larkspan::PeerVolPanUpdate{1, false, 1.0f, 0.0f}))
  {
  }

  c->m_cached_status = -3; // the safe disconnect keeps the audio side out first
  c->Disconnect();
  c->drainDeferredDelete();
  c->drainRemoteUserDeferredDelete();
  EXPECT_EQ(c->GetNumUsers(), 0);
  for (int s = 0; s < MAX_PEERS; s++) EXPECT_EQ(c->m_peer_slots[s], nullptr) << s;

  // The next session's first callback sees clean mirrors.
  audioPass();
  EXPECT_EQ(activePeers(), 0);
  for (int s = 0; s < MAX_PEERS; s++)
  {
    EXPECT_EQ(chm(s, 0).ds.get(), nullptr) << s;
    EXPECT_FALSE(chm(s, 0).present) << s;
  }
  // Frees the streams that the callback above retired, before their slots are used again.
  sessionPass();
  addUser("fresh");
  audioPass();
  EXPECT_EQ(activePeers(), 1);
  // Only bit 0 may be set: the new user in slot 0 has one channel and must not inherit anything
  // from the last session.
  EXPECT_EQ(c->m_peer_mirror[0].presentmask, 1u);
}

// ---------------------------------------------------------------- log lines and arm requests

std::string slurp(const std::string& path)
{
  // A file that cannot be opened yields an empty string, so the searches in the caller fail
  // instead of passing by accident.
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class HandoffFilesTest : public HandoffTest
{
protected:
  void SetUp() override
  {
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(c->SetWorkDir(dir.c_str()));
  }
  // The directory object belongs to this class and would be destroyed before the base fixture's
  // client. Resetting the client first lets it close its files while the directory still exists.
  void TearDown() override { c.reset(); } // before the directory goes
  sorvane_test::TempDir tmp{"sorvane-ho"};
  // Must stay below tmp, because members are initialised in order of declaration and this one
  // reads tmp.
  const std::string dir = tmp.path();
};

TEST_F(HandoffFilesTest, FullRingsAreReportedInTheSessionLog)
{
  c->SetLogFile("s.log");
  // Fills the local channel ring with updates for channel 1 and overflows it, so the monitoring
  // change for channel 4 and the deletion that follow find no room either.
  for (int i = 0; i < 32; i++) c->SetLocalChannelInfo(1, "a", false, 0, false, 0, true, (i & 1) != 0);
  c->SetLocalChannelMonitoring(4, true, 0.5f, false, 0, false, false, false, false);
  c->DeleteLocalChannel(1);
  for (int i = 0; i < 20; i++) c->SetLocalChannelProcessor(2, nullptr, nullptr);
  while (c->m_remoteuser_update_q.try_push(larkspan::PeerVolPanUpdate{9, false, 1.0f, 0.0f}))
  {
  }
  addUser("late");
  c->publishPeerNextDs(0, 0, new DecodeState, 0, true);
  // Ends logging before the file is read back.
  c->SetLogFile(nullptr);
  const std::string log = slurp(dir + "/s.log");
  for (const char* line : {
         "WARNING: m_locchan_update_q full; SetLocalChannelInfo update lost (channel=1)\n",
         "WARNING: m_locchan_update_q full; SetLocalChannelMonitoring update lost (channel=4)\n",
         "WARNING: m_locchan_processor_q full; SetLocalChannelProcessor update lost (channel=2)\n",
         "WARNING: m_remoteuser_update_q full on PeerAddedUpdate (slot=0)\n",
         "WARNING: m_remoteuser_update_q full on PeerNextDsUpdate (download, slot=0 ch=0)",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // The warnings speak of lost updates, but the state behind them is only late. After the retries
  // the user and channel 4 are active and the deleted channel 1 is gone.
  settle();
  EXPECT_TRUE(c->m_peer_mirror[0].active);
  EXPECT_FALSE(c->m_locchan_mirror[1].active);
  EXPECT_TRUE(c->m_locchan_mirror[4].active);
}

TEST_F(HandoffFilesTest, ArmRequestPlaysAWorkDirectoryFile)
{
  unsigned char guid[16];
  for (int i = 0; i < 16; i++) guid[i] = (unsigned char)(0xa0 + i);
  WDL_String fn;
  c->makeFilenameFromGuid(&fn, guid);
  fn.Append(".OGG");
  FILE* f = fopen(fn.Get(), "wb");
  ASSERT_NE(f, nullptr) << fn.Get();
  // The content cannot be decoded. Arming only needs a file it can find and open, so a reader and
  // a decode state are still created.
  fputs("not really vorbis", f);
  fclose(f);

  addUser("r");
  audioPass();
  c->m_interval_count = 0;
  larkspan::ArmRequest req;
  req.slot = 0;
  req.channel = 0;
  req.codec = 0x7647474Fu;
  memcpy(req.guid, guid, 16);
  ASSERT_TRUE(c->m_arm_request_q.try_push(req));
  c->drainArmRequests();
  EXPECT_EQ(c->m_sessionmode_readers.size(), 1u);
  audioPass();
  EXPECT_NE(chm(0, 0).ds.get(), nullptr);

  // With the update ring full the reader and the state are taken back.
  while (c->m_remoteuser_update_q.try_push(larkspan::PeerVolPanUpdate{9, false, 1.0f, 0.0f}))
  {
  }
  const uint64_t lost = c->rmuser_upd;
  ASSERT_TRUE(c->m_arm_request_q.try_push(req));
  // The reader is set up before the stream is published, so a failed publish has to undo it. The
  // count therefore stays at 1, the reader from the first request.
  c->drainArmRequests();
  EXPECT_EQ(c->rmuser_upd, lost + 1);
  EXPECT_EQ(c->m_sessionmode_readers.size(), 1u);
  audioPass();

  // Once the audio side retires the playing state, its reader goes too.
  c->handleUserInfoRecord("r", 0, 0, 0, "");
  // The order matters: the callback retires the playing state, the session pass frees it, and only
  // then can the refill step find that its reader is no longer needed.
  audioPass();
  sessionPass();
  c->refillSessionmodeBuffers();
  EXPECT_TRUE(c->m_sessionmode_readers.empty());
}

// ---------------------------------------------------------------- threads

// A real audio thread applies updates and writes meters while the session
// thread adds and removes users and channels, hands over streams and reads
// meters and snapshots. Runs under ThreadSanitizer.
TEST(HandoffThreadTest, SessionAndAudioThreadsShareNoUnsafeState)
{
  auto c = std::make_unique<NJClient>();
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    float v = 0.0f;
    while (!stop.load(std::memory_order_acquire))
    {
      // The scope object enters the callback here and leaves it at the end of the loop body, so
      // each turn counts as one callback and moves the generation on.
      NJClient::AudioCallbackScope scope(c.get(), 48000);
      v += 0.001f;
      for (int s = 0; s < 8; s++)
      {
        auto& cm = c->m_peer_mirror[s].channels[0];
        cm.peakL = v;
        // Streams come and go on the audio side like interval boundaries do.
        DecodeState* old = cm.ds;
        // Shifts the queue forward by one: the next stream starts playing, the second moves up and
        // the last place becomes free.
        cm.ds = cm.next_ds[0].get();
        cm.next_ds[0] = cm.next_ds[1].get();
        cm.next_ds[1] = nullptr;
        // Called only after the mirror has stopped pointing to the old stream. Deletion is left to
        // the session thread, and old is null whenever the channel was not playing.
        c->retireDecodeState(old);
      }
      c->m_locchan_mirror[0].peakL = v;
      c->m_interval_count = c->m_interval_count + 1;
      std::this_thread::yield();
    }
  });

  for (int round = 0; round < 150; round++)
  {
    const std::string name = "p" + std::to_string(round % 6);
    c->handleUserInfoRecord(name.c_str(), 1, 0, 0, "c");
    // Index 0 is whoever heads the user list at the moment, not necessarily the user announced in
    // this round.
    c->SetUserChannelState(0, 0, true, true, true, 0.5f, false, 0, false, false, true, round & 1);
    c->SetUserState(0, true, 0.9f, false, 0, false, false);
    const int slot = c->findRemoteUserSlot(c->m_remote_user_list.Get(0));
    // A user can be listed without a slot, for example while old slots still wait for their
    // removal to be sent, so the lookup may return -1.
    if (slot >= 0) c->publishPeerNextDs(slot, 0, new DecodeState, 0, true);
    (void)c->GetUserChannelPeak(0, 0, 2);
    std::vector<NJClient::RemoteUserInfo> snap;
    c->GetRemoteUsersSnapshot(snap);
    NJClient::MirrorChannelSnapshot ms;
    c->GetMirrorChannelSnapshot(0, 0, &ms);
    c->SetLocalChannelInfo(round % 3, "l", true, 0, true, 64, true, true);
    c->SetLocalChannelMonitoring(round % 3, true, 0.5f, false, 0, false, false, false, false);
    (void)c->GetLocalChannelPeak(0, 0);
    if (round % 4 == 3) c->DeleteLocalChannel(round % 3);
    if (round % 5 == 4) c->handleUserInfoRecord(name.c_str(), 0, 0, 0, "");
    c->drainDeferredDelete();
    c->drainLocalChannelDeferredDelete();
    c->drainRemoteUserDeferredDelete();
  }
  for (int i = 0; i < 6; i++)
  {
    const std::string name = "p" + std::to_string(i);
    c->handleUserInfoRecord(name.c_str(), 0, 0, 0, "");
  }
  // Let the audio side catch up with every pending update.
  for (int i = 0; i < 2000; i++)
  {
    c->drainDeferredDelete();
    c->drainLocalChannelDeferredDelete();
    c->drainRemoteUserDeferredDelete();
    if (c->m_remoteuser_update_q.empty() && !c->m_peer_resync_mask && !c->m_peer_pending_remove_mask &&
        c->m_remoteuser_deferred_delete_q.empty())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // An empty ring shows that the last update was taken out, not that the callback which took it
  // has finished. Once two more generations have started, the callback that was running here is
  // over.
  const uint64_t g = c->m_audio_generation.load();
  for (int i = 0; i < 2000 && c->m_audio_generation.load() < g + 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.store(true, std::memory_order_release);
  audio.join();
  // With the audio thread joined, the mirrors and queues can be read without any synchronisation.
  c->drainDeferredDelete();
  c->drainRemoteUserDeferredDelete();
  EXPECT_EQ(c->GetNumUsers(), 0);
  for (int s = 0; s < MAX_PEERS; s++) EXPECT_FALSE(c->m_peer_mirror[s].active) << s;
  EXPECT_TRUE(c->m_remoteuser_deferred_delete_q.empty());
}

// The real audio callback beside the session thread's commands: every
// value the two threads share must be atomic (ThreadSanitizer).
TEST(HandoffThreadTest, AudioProcRunsBesideSessionCommands)
{
  auto c = std::make_unique<NJClient>();
  c->SetMaxAudioBlockSize(512);
  // The metronome is sent to output 32 below. With 34 outputs, 32 and 33 are the last pair, so the
  // highest buffers are written too.
  constexpr int kLen = 256, kIn = 2, kOut = 34;
  // Static storage keeps these 36 buffers of 256 floats, 36 KiB in all, off the stack and starts
  // them at zero.
  static float in[kIn][kLen], out[kOut][kLen];
  float* inp[kIn] = {in[0], in[1]};
  float* outp[kOut];
  for (int i = 0; i < kOut; i++) outp[i] = out[i];
  for (int i = 0; i < kLen; i++) in[0][i] = in[1][i] = 0.25f;

  c->m_room_config_received = 1;
  // Four beats at 240 BPM last one second, which is 48000 samples or 187.5 blocks of 256.
  c->updateBPMinfo(240, 4);
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    while (!stop.load(std::memory_order_acquire))
    {
      c->m_master_volume = 0.9f; // the processor writes these every block
      c->m_master_mute = false;
      c->m_metro_volume = 0.5f;
      c->m_metro_mute = false;
      int pos = 0, len = 0;
      c->GetPosition(&pos, &len);
      c->AudioProc(inp, kIn, outp, kOut, kLen, 48000, false, true, false, -1.0);
      blocks.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::yield();
    }
  });

  // Keep going until both sides have really overlapped for a while.
  for (int round = 0; round < 20000 && (round < 200 || blocks.load() < 200); round++)
  {
    // Odd rounds use only p1 and p3, even rounds only p0 and p2, so each name is tied to one
    // channel number. The loop runs at least 200 rounds and goes on until 200 blocks were
    // processed, with 20000 rounds as the limit.
    const std::string name = "p" + std::to_string(round % 4);
    c->handleUserInfoRecord(name.c_str(), 1, round % 2, round % 3 == 0 ? 0x2 : 0, "c");
    c->SetUserChannelState(0, 0, true, true, true, 0.5f, true, 0.1f, false, false, true, (round & 2) != 0);
    c->SetLocalChannelInfo(0, "main", true, 0x400, true, 64, true, true, true, 0, true, round % 5 == 0 ? 0x2 : 0);
    c->SetLocalChannelMonitoring(0, true, 0.7f, false, 0, false, false, true, (round & 4) != 0);
    c->m_metro_output = round % 2 ? 32 : -1;
    c->m_metro_default_output = 32;
    c->m_metro_pan = 0.1f * (round % 3);
    c->m_max_local_channels = round % 7 == 0 ? 1 : 2;
    if (round % 50 == 0) c->updateBPMinfo(120 + round / 50, 8);
    const int slot = c->findRemoteUserSlot(c->m_remote_user_list.Get(0));
    if (slot >= 0) c->publishPeerNextDs(slot, 0, new DecodeState, 0, true);
    (void)c->GetUserChannelPeak(0, 0, 2);
    (void)c->GetLocalChannelPeak(0, 2);
    (void)c->GetOutputPeak(2);
    (void)c->GetSessionPosition();
    int pos = 0, len = 0;
    c->GetPosition(&pos, &len);
    (void)c->m_interval_count.get();
    NJClient::LocalChannelMirrorSnapshot ls;
    c->GetLocalChannelMirrorSnapshot(0, &ls);
    // The round's parity names the same channel that was announced above, which is the user's only
    // one, so this removes the whole user.
    if (round % 9 == 8) c->handleUserInfoRecord(name.c_str(), 0, round % 2, 0, "");
    if (round % 40 == 39) c->DeleteLocalChannel(0);
    c->drainDeferredDelete();
    c->drainLocalChannelDeferredDelete();
    c->drainRemoteUserDeferredDelete();
    // AudioProc keeps producing blocks, and this thread is the only one here that takes them out.
    c->drainBroadcastBlocks();
    c->drainWaveBlocks();
  }
  stop.store(true, std::memory_order_release);
  audio.join();
  // Shows that the audio thread really ran. Beyond this, the test relies on ThreadSanitizer to
  // report races, since the final state depends on timing.
  EXPECT_GT(blocks.load(), 0);
  c->drainDeferredDelete();
  c->drainRemoteUserDeferredDelete();
}

} // namespace
