// Running out of memory while loading is a configuration error, never a
// crash: every allocation of a load is made to fail in turn.
//
// This binary replaces the global operator new with one that can be told to
// fail, so it is kept apart from the other tests of the module.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "teskconf/internal/configload.h"
#include "teskconf/teskconf.h"
#include "teskerror/teskerrordef.h"
#include "testsupport/tempdir.h"

namespace {

// Allocations counted while armed; the one numbered `failFrom` fails, and
// with `keepFailing` every later one too.
bool armed = false;
bool keepFailing = false;
long allocations = 0;
long failFrom = 0;
bool failed = false;

void* Allocate(std::size_t size) {
  if (armed) {
    ++allocations;
    if (allocations == failFrom || (keepFailing && allocations > failFrom)) {
      failed = true;
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace tesk {
namespace {

// Texts longer than the in-place capacity of a string, repeated entries,
// character data, entities, an attribute default, a named outside DTD and a
// namespace prefix, so that every kind of allocation of a load happens.
constexpr const char* kDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE TESKOV SYSTEM "teskov.dtd" [
  <!ENTITY product "a product name longer than sixteen bytes">
  <!ENTITY % defaults "<!ATTLIST OPTIONS value CDATA 'an options default longer than sixteen'>">
  %defaults;
]>
<TESKOV version="1.0" xmlns:t="urn:a-namespace-name-longer-than-sixteen">
  <INFO><PRODUCT>&product;</PRODUCT><t:SERVERID>7</t:SERVERID></INFO>
  <LOG><PATH>a/relative/log/directory/path</PATH><DISKLIMIT>10</DISKLIMIT>
       <ROTATE size="30" num="10" yesno="YES"/></LOG>
  <AGENT name="agent-number-one-long-name" value="sip:agent1@10.1.0.1">
    <REGISTER value="sip:registrar.example.invalid" expire="3600"/><OPTIONS/>
    <MEDIA m="audio" port="20000" format="0 8 101 and more formats"/>
  </AGENT>
  <AGENT name="agent-number-two-long-name" value="sip:agent2@10.1.0.2"/>
  <AGENT name="agent-number-three-long-name" value="sip:agent3@10.1.0.3"/>
  <VOICEAGENT>
    <AGENT name="voice-agent-number-one" action="record" port="1" ip="10.2.0.1"/>
    <SERVER port="8000">10.0.0.2 with a long server address text</SERVER>
  </VOICEAGENT>
  <PBX><IP>10.0.0.3</IP><PORT>5080</PORT></PBX>
</TESKOV>
)";

class LoadOutOfMemory : public ::testing::TestWithParam<bool> {};

TEST_P(LoadOutOfMemory, EveryFailedAllocationIsAConfigurationError) {
  const testsupport::TempDir dir;
  const std::string path = dir.Write("teskov.xml", kDocument);
  const std::string home = "/opt/a-home-directory-with-a-long-name";
  keepFailing = GetParam();
  int failures = 0;
  for (failFrom = 1;; ++failFrom) {
    allocations = 0;
    failed = false;
    armed = true;
    auto [config, error] = LoadConfig(path, home);
    armed = false;
    if (!failed) {
      // Every allocation of a load has had its turn; the last load succeeded.
      ASSERT_EQ(error, nullptr) << error->Text();
      EXPECT_EQ(config->AgentConfig.size(), 3U);
      EXPECT_EQ(config->InfoConfig.Product, "a product name longer than sixteen bytes");
      EXPECT_EQ(config->InfoConfig.ServerID, 7);
      EXPECT_EQ(config->AgentConfig[0].OptionsConfig.OptionsValue,
                "an options default longer than sixteen");
      break;
    }
    if (error == nullptr) {
      // Only room reserved ahead may fail without failing the load.
      ASSERT_NE(config, nullptr);
      EXPECT_EQ(config->AgentConfig.size(), 3U) << "allocation " << failFrom;
      continue;
    }
    ++failures;
    ASSERT_EQ(config, nullptr) << "allocation " << failFrom;
    ASSERT_TRUE(error == TESKERRCONFOpenFile || error == TESKERRCONFFileNotFound ||
                error == TESKERRCONFUnmarshal)
        << "allocation " << failFrom;
    const ErrorValue cause = error->GetError();
    if (!keepFailing) {
      // With memory back, the cause says what happened.
      ASSERT_NE(cause, nullptr) << "allocation " << failFrom;
      EXPECT_NE(cause->Text().find("cannot allocate memory"), std::string::npos)
          << "allocation " << failFrom << ": " << cause->Text();
    }
  }
  EXPECT_GT(failures, 10);
}

INSTANTIATE_TEST_SUITE_P(Memory, LoadOutOfMemory, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "StaysOut" : "OneFailure"; });

}  // namespace
}  // namespace tesk
