// The engine object: defaults, status mapping, block-size contract, session
// log and destruction of a populated engine.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/njclient.h"
#include "support/temp_dir.h"

namespace
{

TEST(NJClientCoreTest, FreshEngineDefaults)
{
  auto c = std::make_unique<NJClient>();
  // The object comes from make_unique, so this checks the address handed out by the heap and not
  // just the declared alignment.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c.get()) % 64, 0u);
  // The published value follows from m_status, which starts at 1002; the mapping is tested below.
  EXPECT_EQ(c->GetStatus(), -3);
  EXPECT_EQ(c->m_cached_status.load(), -3);
  EXPECT_EQ(c->m_status, 1002);
  EXPECT_EQ(c->m_room_bpm, 120);
  EXPECT_EQ(c->m_room_bpi, 32);
  EXPECT_EQ(c->m_interval_bpm, 120);
  EXPECT_EQ(c->m_interval_bpi, 32);
  EXPECT_EQ(c->m_interval_samples, 1000);
  EXPECT_EQ(c->m_interval_offset, -1);
  EXPECT_EQ(c->m_interval_count, 0);
  EXPECT_EQ(c->m_tempo_pending.load(), 1);
  EXPECT_EQ(c->m_room_config_received, 0);
  EXPECT_EQ(c->m_encoder_format, 0x7647474Fu);
  EXPECT_EQ(c->m_encoder_format_active, 0x7647474Fu);
  EXPECT_EQ(c->m_encoder_format_announced, 0u);
  EXPECT_EQ(c->m_auto_subscribe, 1);
  EXPECT_EQ(c->m_keep_files_level, 0);
  EXPECT_EQ(c->m_metro_volume, 0.5f);
  EXPECT_EQ(c->m_metro_pan, 0.0f);
  EXPECT_FALSE(c->m_metro_mute);
  EXPECT_EQ(c->m_metro_output, -1);
  EXPECT_EQ(c->m_metro_default_output, 0);
  EXPECT_EQ(c->m_master_volume, 1.0f);
  EXPECT_EQ(c->m_master_pan, 0.0f);
  EXPECT_FALSE(c->m_master_mute);
  EXPECT_EQ(c->m_prebuffer_bytes, 8192);
  EXPECT_EQ(c->m_max_local_channels, 32);
  EXPECT_EQ(c->m_sample_rate, 48000);
  EXPECT_EQ(c->m_solo_flags, 0);
  EXPECT_EQ(c->m_session_elapsed_ms, 0);
  EXPECT_STREQ(c->m_work_dir.Get(), "");
  EXPECT_FALSE(c->IsNetConnected());
  EXPECT_EQ(c->GetNumUsers(), 0);
  EXPECT_EQ(c->EnumLocalChannels(0), -1);
  EXPECT_NE(c->m_master_block_queue, nullptr);
  EXPECT_EQ(c->m_audio_generation.load(), 0u);
  for (int i = 0; i < MAX_LOCAL_CHANNELS; i++)
  {
    EXPECT_FALSE(c->m_locchan_mirror[i].active);
    EXPECT_EQ(c->m_locchan_mirror[i].outch, -1);
    EXPECT_EQ(c->m_locchan_mirror[i].volume, 1.0f);
  }
  for (int s = 0; s < MAX_PEERS; s++)
  {
    EXPECT_FALSE(c->m_peer_mirror[s].active);
    EXPECT_EQ(c->m_peer_mirror[s].channels[31].volume, 1.0f);
    EXPECT_EQ(c->m_peer_slots[s], nullptr);
  }
}

TEST(NJClientCoreTest, StatusMapping)
{
  struct Case
  {
    int status;
    int published;
  };
  // 0 and -1 both publish 1, and 1000 to 1002 become -1 to -3. Anything else gives 0, including
  // 1003 and -7 just outside the special values.
  const Case cases[] = {{0, 1},     {-1, 1},   {2, 0},     {1, 0},     {5, 0}, {999, 0},
                        {1000, -1}, {1001, -2}, {1002, -3}, {1003, 0}, {-7, 0}};
  auto c = std::make_unique<NJClient>();
  for (const Case& cs : cases)
  {
    c->m_status = cs.status;
    EXPECT_EQ(c->GetStatus(), cs.published) << cs.status;
  }
}

TEST(NJClientCoreTest, ReinitRestoresRoomValuesButKeepsLocalSolo)
{
  auto c = std::make_unique<NJClient>();
  // Each field is first moved away from its default. Otherwise the checks after _reinit would pass
  // even if it did nothing.
  c->m_status = 2;
  c->m_max_local_channels = 2;
  c->m_room_bpm = 90;
  c->m_room_bpi = 8;
  c->m_tempo_pending = 0;
  c->m_interval_count = 12;
  c->m_interval_offset = 500;
  c->m_interval_samples = 7;
  c->m_room_config_received = 1;
  c->m_output_peak_l = 0.5;
  c->m_solo_flags = 3;
  c->_reinit();
  EXPECT_EQ(c->m_status, 1002);
  EXPECT_EQ(c->m_max_local_channels, 32);
  EXPECT_EQ(c->m_room_bpm, 120);
  EXPECT_EQ(c->m_room_bpi, 32);
  EXPECT_EQ(c->m_tempo_pending.load(), 1);
  EXPECT_EQ(c->m_interval_count, 0);
  EXPECT_EQ(c->m_interval_offset, -1);
  EXPECT_EQ(c->m_interval_samples, 1000);
  EXPECT_EQ(c->m_room_config_received, 0);
  EXPECT_EQ(c->m_output_peak_l, 0.0);
  // Of the two flags in 3, the remote one (1) is cleared along with the room, while the local one
  // (2) stays because local channels outlive it.
  EXPECT_EQ(c->m_solo_flags, 2);
}

TEST(NJClientCoreTest, BlockSizeContract)
{
  auto c = std::make_unique<NJClient>();
  EXPECT_NO_THROW(c->SetMaxAudioBlockSize(2048));
  // GetSize counts bytes, so the frame count is multiplied by the size of a float.
  EXPECT_GE(c->m_channel_scratch.GetSize(), 2048 * (int)sizeof(float));
  // Smaller sizes never shrink the scratch buffer; 0 and negatives do nothing.
  for (int frames : {512, 0, -5}) EXPECT_NO_THROW(c->SetMaxAudioBlockSize(frames)) << frames;
  EXPECT_GE(c->m_channel_scratch.GetSize(), 2048 * (int)sizeof(float));

  // 2048 was accepted above, so 2049 is the smallest size that must be refused.
  for (int frames : {2049, 4096, 1 << 20})
  {
    try
    {
      c->SetMaxAudioBlockSize(frames);
      ADD_FAILURE() << frames << " accepted";
    }
    catch (const std::runtime_error& e)
    {
      // The whole text is compared, so a change to the message in the engine needs the same change
      // here.
      EXPECT_STREQ(e.what(), "Host samplesPerBlock exceeds Larkspan MAX_BLOCK_SAMPLES contract. Recompile with "
                             "larger MAX_BLOCK_SAMPLES or reduce host block size.");
    }
  }

  // This needs a fresh engine: the buffer of the first one does not shrink and would stay at 2048
  // frames. The upper limit below shows that the buffer follows the requested size.
  auto small = std::make_unique<NJClient>();
  small->SetMaxAudioBlockSize(100);
  EXPECT_GE(small->m_channel_scratch.GetSize(), 100 * (int)sizeof(float));
  EXPECT_LT(small->m_channel_scratch.GetSize(), 2048 * (int)sizeof(float));
}

std::string readFile(const std::string& path)
{
  // A file that cannot be opened gives an empty string, so a missing log shows up as a failed
  // comparison in the caller.
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(NJClientCoreTest, SessionLogInWorkDirectoryEndsWithEnd)
{
  sorvane_test::TempDir tmp{"sorvane-log"};
  ASSERT_FALSE(tmp.path().empty());
  const std::string& dir = tmp.path();
  {
    // The inner scope destroys the engine before the file is read, because the closing "end" line
    // is written only then.
    auto c = std::make_unique<NJClient>();
    c->writeLog("WARNING: nobody listens %d\n", 1); // no log open: nothing happens
    ASSERT_TRUE(c->SetWorkDir(dir.c_str()));
    c->SetLogFile("session.log");
    c->writeLog("WARNING: first %d\n", 7);
    c->SetLogFile(nullptr); // closes
    c->writeLog("lost\n");
    c->SetLogFile("session.log"); // appends
    c->writeLog("ERROR: second\n");
  }
  // One "end" in the whole file shows that closing with nullptr does not write it. "lost" is
  // missing because no log was open at that moment.
  EXPECT_EQ(readFile(dir + "/session.log"), "WARNING: first 7\nERROR: second\nend\n");

  // A name with a path separator is used as given.
  const std::string abs = dir + "/elsewhere.log";
  {
    auto c = std::make_unique<NJClient>();
    // No work directory is set in this case, so the path has to be enough by itself.
    c->SetLogFile(abs.c_str());
    c->writeLog("x\n");
  }
  EXPECT_EQ(readFile(abs), "x\nend\n");
}

TEST(NJClientCoreTest, BareLogNameWithoutAUsableWorkDirectoryIsRefused)
{
  sorvane_test::TempDir tmp{"sorvane-log"};
  ASSERT_FALSE(tmp.path().empty());
  // The current directory belongs to the whole process and has to be restored for later tests.
  // Between the two directory changes only EXPECT is used, so a failed check cannot leave the test
  // early.
  const std::string cwd = std::filesystem::current_path().string();
  const std::string here = tmp.path() + "/cwd";
  const std::string refused = tmp.path() + "/link";
  ASSERT_EQ(mkdir(here.c_str(), 0700), 0);
  // The link leads to an existing directory with full rights for the owner, so the refusal is due
  // to the link itself and not to a missing target.
  ASSERT_EQ(symlink(here.c_str(), refused.c_str()), 0);
  ASSERT_EQ(chdir(here.c_str()), 0);
  for (const char* wd : {"", refused.c_str()})
  {
    auto c = std::make_unique<NJClient>();
    EXPECT_FALSE(c->SetWorkDir(wd)) << wd;
    c->SetLogFile("session.log");
    EXPECT_EQ(c->m_session_log_file, nullptr) << wd;
    c->writeLog("x\n");
  }
  // The result is stored first and checked after the way back, so a failure is reported from the
  // original directory.
  const bool created = std::filesystem::exists(here + "/session.log");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_FALSE(created) << "written into the current directory";
}

TEST(NJClientCoreTest, DestroyingAPopulatedEngineFreesEverything)
{
  // Leaks or double frees show up under AddressSanitizer.
  auto c = std::make_unique<NJClient>();
  c->SetLocalChannelInfo(0, "a", true, 0, true, 64, true, true);
  c->SetLocalChannelInfo(1, "b", true, 1, true, 64, true, true);
  for (int i = 0; i < 5; i++)
  {
    const std::string n = "user" + std::to_string(i);
    c->handleUserInfoRecord(n.c_str(), 1, 0, 0, "x");
    c->handleUserInfoRecord(n.c_str(), 1, 2, 0, "y");
  }
  // An empty callback: begin and end let the audio side take over the queued channels and users
  // without mixing any sound.
  c->audioCallbackBegin(48000);
  c->audioCallbackEnd();
  c->m_interval_count = 0;
  c->publishPeerNextDs(0, 0, new DecodeState, 0, true); // played by the mirror
  c->publishPeerNextDs(1, 2, new DecodeState, 0, true); // still in the ring
  c->audioCallbackBegin(48000);
  c->audioCallbackEnd();
  // No callback follows, so this state is still waiting in the ring when the engine goes, and the
  // destructor has to free it there.
  c->publishPeerNextDs(2, 0, new DecodeState, 0, true);
  c->handleUserInfoRecord("user4", 0, 0, 0, "");
  // The user had channels 0 and 2, and both must be removed before the user itself is gone.
  c->handleUserInfoRecord("user4", 0, 2, 0, ""); // retired, waiting for its free
  c->DeleteLocalChannel(1);
  // Nothing drains the deferred frees after this, so the destructor has to take care of them too.
  c->retireDecodeState(new DecodeState);
  // The actual test step: the destructor meets states that are playing, queued and retired, and
  // must free each of them exactly once.
  c.reset();
  SUCCEED();
}

} // namespace
