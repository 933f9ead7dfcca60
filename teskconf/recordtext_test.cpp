// ShowConfig and WriteConfig: the record written out by the decoder's own
// tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "teskconf/internal/configload.h"
#include "teskconf/teskconf.h"

namespace tesk {
namespace {

// Builds a record by hand, without the decoder, so its log section's HomeDir and its XMLName stay
// empty. The second agent has only a name, to cover blank and zero fields.
TeskConfig FullRecord() {
  TeskConfig c;
  c.Version = "2.1";
  c.InfoConfig = {"Orvane", "t-01", 17, "10.0.0.5"};
  c.LogConfig.Path = "/var/log/teskov";
  c.LogConfig.Disklimit = 500;
  c.LogConfig.Level = "INFO";
  c.LogConfig.Output = "FILE";
  c.LogConfig.RotateConfig = {"30", "10", "yes"};
  c.LogConfig.DelConfig = {7, 3};
  c.CommandConfig = {"cmd", "tcp", 7000};
  c.CallEventConfig = {"ev", "prod", "v3"};
  c.SIPConfig = {"sip", "udp", 5060, "10.0.0.1"};
  // This reference is valid only until the vector grows, so the first agent must be filled in
  // before the second is appended.
  AgentConfig& a1 = c.AgentConfig.emplace_back();
  a1.Name = "a1";
  a1.Value = "x1";
  a1.RegisterConfig = {"r", "tls", 3600, "u1"};
  a1.OptionsConfig = {"o", 30};
  a1.MediaConfig = {"audio", 4000, "0 8"};
  c.AgentConfig.emplace_back().Name = "a2";
  c.VoiceAgentConfig.AgentInfo.push_back({"v1", "rec", 9000, 9001, "10.0.0.9"});
  c.VoiceAgentConfig.MyAddr = {8000, 20000, 100, "10.0.0.2"};
  c.PbxConfig = {"10.0.0.3", 5080};
  c.HomeDir = "/opt/x";
  return c;
}

// The LOG line ends in a bare "HomeDir=" because only a load fills that field in. SERVER comes
// before the voice agents here, although the table lists AGENT first.
TEST(ShowConfig, NamesEveryFieldAsTheDocumentDoes) {
  EXPECT_EQ(FullRecord().ShowConfig(),
            "TESKOV version=2.1\n"
            "INFO PRODUCT=Orvane TENENTID=t-01 SERVERID=17 SERVERIP=10.0.0.5\n"
            "LOG PATH=/var/log/teskov DISKLIMIT=500 LEVEL=INFO OUTPUT=FILE "
            "ROTATE(size=30 num=10 yesno=yes) DELPERIOD(day=7 hour=3) HomeDir=\n"
            "COMMAND value=cmd transport=tcp port=7000\n"
            "CALLEVENT value=ev production=prod version=v3\n"
            "SIP value=sip transport=udp port=5060 proxy=10.0.0.1\n"
            "AGENT name=a1 value=x1 REGISTER(value=r transport=tls expire=3600 username=u1) "
            "OPTIONS(value=o interval=30) MEDIA(m=audio port=4000 format=0 8)\n"
            "AGENT name=a2 value= REGISTER(value= transport= expire=0 username=) "
            "OPTIONS(value= interval=0) MEDIA(m= port=0 format=)\n"
            "VOICEAGENT SERVER(port=8000 baseport=20000 range=100 text=10.0.0.2)\n"
            "VOICEAGENT AGENT name=v1 action=rec port=9000 voiceport=9001 ip=10.0.0.9\n"
            "PBX IP=10.0.0.3 PORT=5080\n"
            "HomeDir=/opt/x\n");
}

// What is written decodes into the same record, whatever its texts hold.
TEST(WriteConfig, WritesTheDocumentThatDecodesIntoTheRecord) {
  TeskConfig written = FullRecord();
  // Version is written as an attribute, where XML turns raw tabs and line breaks into spaces, so
  // they survive only as character references.
  written.Version = "a \"quoted\" & <tagged> 'value'\n\twith\r\nbreaks ";
  written.LogConfig.Path = "\n  <path> & \"more\"\r\n\t";
  // This is the SERVER element's own text: "]]>" may not stand raw there, and "&amp;" must come
  // back as five characters, not as "&".
  written.VoiceAgentConfig.MyAddr.ServerIP = " ]]> &amp; ";
  written.AgentConfig[1].MediaConfig.Port = INT64_MIN;
  written.AgentConfig.emplace_back();  // an entry with nothing in it
  const std::string document = WriteConfig(written);
  TeskConfig decoded;
  // Decoding directly skips the load's completion step, which would put the home directory before
  // this path, as it doesn't start with '/'.
  const ErrorValue error = DecodeConfig(document, decoded);
  ASSERT_EQ(error, nullptr) << error->Text() << "\n" << document;
  EXPECT_EQ(decoded.ShowConfig(), written.ShowConfig()) << document;
  // Compared directly as well, since both summaries above come from the same tables.
  EXPECT_EQ(decoded.Version, written.Version);
  EXPECT_EQ(decoded.LogConfig.Path, written.LogConfig.Path);
  EXPECT_EQ(decoded.AgentConfig.size(), 3U);
}

// Empty fields and sections are dropped, but an empty repeated entry still counts as one and must
// be written.
TEST(WriteConfig, LeavesOutWhatIsEmptyButNoEntry) {
  EXPECT_EQ(WriteConfig(TeskConfig{}), "<TESKOV/>\n");
  TeskConfig entries;
  entries.AgentConfig.emplace_back();
  // DelHour stays 0, so no hour attribute is expected.
  entries.LogConfig.DelConfig.DelDay = 7;
  EXPECT_EQ(WriteConfig(entries),
            "<TESKOV>\n"
            "  <LOG>\n"
            "    <DELPERIOD day=\"7\"/>\n"
            "  </LOG>\n"
            "  <AGENT/>\n"
            "</TESKOV>\n");
}

}  // namespace
}  // namespace tesk
