// How documents map onto TeskConfig, and which documents fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "teskconf/teskconf.h"
#include "testsupport/tempdir.h"

namespace tesk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Decoded {
  TeskConfig config;
  ErrorValue error;
  std::string ErrorText() const { return error ? error->Text() : std::string("<no error>"); }
};

Decoded Decode(std::string_view document, std::string homeDir = "") {
  Decoded d;
  d.config.HomeDir = std::move(homeDir);
  d.error = DecodeConfig(document, d.config);
  return d;
}

TEST(DecodeConfig, FillsEveryFieldOfAFullDocument) {
  const Decoded d = Decode(R"(<?xml version="1.0" encoding="UTF-8"?>
<TESKOV version="2.1">
  <INFO><PRODUCT>Orvane</PRODUCT><TENENTID>t-01</TENENTID><SERVERID>17</SERVERID>
        <SERVERIP>10.0.0.5</SERVERIP></INFO>
  <LOG>
    <PATH>/var/log/teskov</PATH><DISKLIMIT>500</DISKLIMIT><LEVEL>INFO</LEVEL>
    <OUTPUT>FILE</OUTPUT><ROTATE size="30" num="10" yesno="yes"/>
    <DELPERIOD day="7" hour="3"/>
  </LOG>
  <COMMAND value="cmd" transport="tcp" port="7000"/>
  <CALLEVENT value="ev" production="prod" version="v3"/>
  <SIP value="sip" transport="udp" port="5060" proxy="10.0.0.1"/>
  <AGENT name="a1" value="x1">
    <REGISTER value="r" transport="tls" expire="3600" username="u1"/>
    <OPTIONS value="o" interval="30"/>
    <MEDIA m="audio" port="4000" format="0 8"/>
  </AGENT>
  <AGENT name="a2" value="x2"/>
  <VOICEAGENT>
    <AGENT name="v1" action="rec" port="9000" voiceport="9001" ip="10.0.0.9"/>
    <SERVER port="8000" baseport="20000" range="100">10.0.0.2</SERVER>
  </VOICEAGENT>
  <PBX><IP>10.0.0.3</IP><PORT>5080</PORT></PBX>
</TESKOV>)",
                           "/opt/x");
  ASSERT_EQ(d.error, nullptr) << d.ErrorText();
  const TeskConfig& c = d.config;
  EXPECT_EQ(c.XMLName.Local, "TESKOV");
  EXPECT_EQ(c.XMLName.Space, "");
  EXPECT_EQ(c.Version, "2.1");
  EXPECT_EQ(c.InfoConfig.Product, "Orvane");
  EXPECT_EQ(c.InfoConfig.TenentID, "t-01");
  EXPECT_EQ(c.InfoConfig.ServerID, 17);
  EXPECT_EQ(c.InfoConfig.ServerIP, "10.0.0.5");
  EXPECT_EQ(c.LogConfig.Path, "/var/log/teskov");
  EXPECT_EQ(c.LogConfig.Disklimit, 500);
  EXPECT_EQ(c.LogConfig.Level, "INFO");
  EXPECT_EQ(c.LogConfig.Output, "FILE");
  EXPECT_EQ(c.LogConfig.RotateConfig.Size, "30");
  EXPECT_EQ(c.LogConfig.RotateConfig.Num, "10");
  EXPECT_EQ(c.LogConfig.RotateConfig.YesNo, "yes");
  EXPECT_EQ(c.LogConfig.DelConfig.DelDay, 7);
  EXPECT_EQ(c.LogConfig.DelConfig.DelHour, 3);
  EXPECT_EQ(c.CommandConfig.Value, "cmd");
  EXPECT_EQ(c.CommandConfig.Transport, "tcp");
  EXPECT_EQ(c.CommandConfig.Port, 7000);
  EXPECT_EQ(c.CallEventConfig.Value, "ev");
  EXPECT_EQ(c.CallEventConfig.Production, "prod");
  EXPECT_EQ(c.CallEventConfig.Version, "v3");
  EXPECT_EQ(c.SIPConfig.Value, "sip");
  EXPECT_EQ(c.SIPConfig.Transport, "udp");
  EXPECT_EQ(c.SIPConfig.Port, 5060);
  EXPECT_EQ(c.SIPConfig.SIPProxy, "10.0.0.1");
  ASSERT_EQ(c.AgentConfig.size(), 2U);
  const AgentConfig& a1 = c.AgentConfig[0];
  EXPECT_EQ(a1.Name, "a1");
  EXPECT_EQ(a1.Value, "x1");
  EXPECT_EQ(a1.RegisterConfig.RegisterValue, "r");
  EXPECT_EQ(a1.RegisterConfig.RegisterTransport, "tls");
  EXPECT_EQ(a1.RegisterConfig.RegisterExpire, 3600);
  EXPECT_EQ(a1.RegisterConfig.RegisterUserName, "u1");
  EXPECT_EQ(a1.OptionsConfig.OptionsValue, "o");
  EXPECT_EQ(a1.OptionsConfig.OptionsInterval, 30);
  EXPECT_EQ(a1.MediaConfig.Media, "audio");
  EXPECT_EQ(a1.MediaConfig.Port, 4000);
  EXPECT_EQ(a1.MediaConfig.Format, "0 8");
  EXPECT_EQ(c.AgentConfig[1].Name, "a2");
  EXPECT_EQ(c.AgentConfig[1].RegisterConfig.RegisterExpire, 0);
  ASSERT_EQ(c.VoiceAgentConfig.AgentInfo.size(), 1U);
  const AgentInfo& v1 = c.VoiceAgentConfig.AgentInfo[0];
  EXPECT_EQ(v1.Name, "v1");
  EXPECT_EQ(v1.Action, "rec");
  EXPECT_EQ(v1.Port, 9000);
  EXPECT_EQ(v1.VoicePort, 9001);
  EXPECT_EQ(v1.IP, "10.0.0.9");
  EXPECT_EQ(c.VoiceAgentConfig.MyAddr.ServerPort, 8000);
  EXPECT_EQ(c.VoiceAgentConfig.MyAddr.BasePort, 20000);
  EXPECT_EQ(c.VoiceAgentConfig.MyAddr.PortRange, 100);
  EXPECT_EQ(c.VoiceAgentConfig.MyAddr.ServerIP, "10.0.0.2");
  EXPECT_EQ(c.PbxConfig.PbxIp, "10.0.0.3");
  EXPECT_EQ(c.PbxConfig.PbxPort, 5080);
  EXPECT_EQ(c.HomeDir, "/opt/x");  // no HomeDir element: the stored value stays
  EXPECT_EQ(c.LogConfig.HomeDir, "");

  const std::string shown = c.ShowConfig();
  EXPECT_THAT(shown, HasSubstr("path=/var/log/teskov"));
  EXPECT_THAT(shown, HasSubstr("AGENT name=a2"));
}

// Documents that load, each with what it must produce.
struct AcceptedCase {
  const char* name;
  std::string document;
  std::function<void(const TeskConfig&)> check;
};

class AcceptedDocument : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedDocument, LoadsAsExpected) {
  const Decoded d = Decode(GetParam().document, "/preset");
  ASSERT_EQ(d.error, nullptr) << d.ErrorText();
  GetParam().check(d.config);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AcceptedDocument,
    ::testing::Values(
        AcceptedCase{"DeclarationEncodingInAnyCase",
                     R"(<?xml version="1.0" encoding="utf-8" standalone="yes"?><TESKOV/>)",
                     [](const TeskConfig& c) { EXPECT_EQ(c.XMLName.Local, "TESKOV"); }},
        AcceptedCase{"DeclarationWithoutEncoding", R"(<?xml version="1.0"?><TESKOV version="v"/>)",
                     [](const TeskConfig& c) { EXPECT_EQ(c.Version, "v"); }},
        AcceptedCase{"ByteOrderMarkAndNoDeclaration", "\xEF\xBB\xBF<TESKOV version=\"\xC3\xA9\"/>",
                     [](const TeskConfig& c) { EXPECT_EQ(c.Version, "\xC3\xA9"); }},
        AcceptedCase{"UnknownElementsAndAttributesAtAnyDepthAreSkipped",
                     R"(<TESKOV extra="1"><WRAP><LOG><DISKLIMIT>bad</DISKLIMIT></LOG></WRAP>
                        <INFO note="n"><X><PRODUCT>inner</PRODUCT></X><PRODUCT>p</PRODUCT></INFO>
                        <SIP port="1" Port="bad"/></TESKOV>)",
                     [](const TeskConfig& c) {
                       EXPECT_EQ(c.LogConfig.Disklimit, 0);
                       EXPECT_EQ(c.InfoConfig.Product, "p");
                       EXPECT_EQ(c.SIPConfig.Port, 1);
                     }},
        AcceptedCase{"NamesMatchWithExactCase",
                     R"(<TESKOV><log><PATH>lower</PATH></log><LOG><path>x</path></LOG></TESKOV>)",
                     [](const TeskConfig& c) { EXPECT_EQ(c.LogConfig.Path, ""); }},
        AcceptedCase{
            "TextKeepsSurroundingWhiteSpaceAndLineBreaks",
            "<TESKOV><LOG><PATH>\n    /var/log/x  \n</PATH></LOG></TESKOV>",
            [](const TeskConfig& c) { EXPECT_EQ(c.LogConfig.Path, "\n    /var/log/x  \n"); }},
        AcceptedCase{"ReferencesAreResolvedAndCdataCounts",
                     R"(<!DOCTYPE TESKOV [<!ENTITY site "east&#x41;">]>
                        <TESKOV version="&quot;&site;&quot;"><INFO><PRODUCT>a&amp;b&#x20;&lt;<![CDATA[<c>&amp;]]><!-- x -->&site;</PRODUCT></INFO></TESKOV>)",
                     [](const TeskConfig& c) {
                       EXPECT_EQ(c.Version, "\"eastA\"");
                       EXPECT_EQ(c.InfoConfig.Product, "a&b <<c>&amp;eastA");
                     }},
        AcceptedCase{"TextOfNestedElementsIsNotPartOfTheValue",
                     "<TESKOV><LOG><PATH>a<B>zz</B>b</PATH></LOG></TESKOV>",
                     [](const TeskConfig& c) { EXPECT_EQ(c.LogConfig.Path, "ab"); }},
        AcceptedCase{"RotateValuesAreTextSoNonNumbersLoad",
                     R"(<TESKOV><LOG><ROTATE size="abc" num="-" yesno="Yes"/></LOG></TESKOV>)",
                     [](const TeskConfig& c) { EXPECT_EQ(c.LogConfig.RotateConfig.Size, "abc"); }},
        AcceptedCase{"AgentsKeepDocumentOrderAndVoiceAgentsStayApart",
                     R"(<TESKOV><AGENT name="1"/><VOICEAGENT><AGENT name="v1"/><AGENT name="v2"/>
                        </VOICEAGENT><AGENT name="2"/><X><AGENT name="hidden"/></X>
                        <AGENT name="3"/></TESKOV>)",
                     [](const TeskConfig& c) {
                       ASSERT_EQ(c.AgentConfig.size(), 3U);
                       EXPECT_EQ(c.AgentConfig[0].Name, "1");
                       EXPECT_EQ(c.AgentConfig[1].Name, "2");
                       EXPECT_EQ(c.AgentConfig[2].Name, "3");
                       ASSERT_EQ(c.VoiceAgentConfig.AgentInfo.size(), 2U);
                       EXPECT_EQ(c.VoiceAgentConfig.AgentInfo[1].Name, "v2");
                     }},
        AcceptedCase{
            "HomeDirUnderTheRootReplacesTheStoredOne",
            "<TESKOV><LOG><HomeDir>/in-log</HomeDir></LOG><HomeDir>/doc</HomeDir></TESKOV>",
            [](const TeskConfig& c) {
              EXPECT_EQ(c.HomeDir, "/doc");
              EXPECT_EQ(c.LogConfig.HomeDir, "/in-log");  // OpenConfig replaces it
            }},
        AcceptedCase{"ServerAddressIsTheElementsOwnText",
                     R"(<TESKOV><VOICEAGENT><SERVER port="1"> 10.1.1.1 <X>no</X>,2</SERVER>
                        </VOICEAGENT></TESKOV>)",
                     [](const TeskConfig& c) {
                       EXPECT_EQ(c.VoiceAgentConfig.MyAddr.ServerIP, " 10.1.1.1 ,2");
                     }},
        AcceptedCase{"NothingAfterTheRootIsExamined",
                     "<TESKOV version=\"1\"/>\n<trailing>garbage &undefined; <<<\xFF",
                     [](const TeskConfig& c) { EXPECT_EQ(c.Version, "1"); }},
        AcceptedCase{"RootNamespaceIsRecorded",
                     R"(<t:TESKOV xmlns:t="urn:teskov" xmlns:o="urn:o" o:version="v"><t:LOG o:x="1">
                        <PATH>p</PATH></t:LOG></t:TESKOV>)",
                     [](const TeskConfig& c) {
                       EXPECT_EQ(c.XMLName.Space, "urn:teskov");
                       EXPECT_EQ(c.Version, "v");
                       EXPECT_EQ(c.XMLName.Local, "TESKOV");
                       EXPECT_EQ(c.LogConfig.Path, "p");
                     }},
        AcceptedCase{"ExternalSubsetIsAcceptedWhenStandalone",
                     R"(<?xml version="1.0" standalone="yes"?>
                        <!DOCTYPE TESKOV SYSTEM "http://192.0.2.1/teskov.dtd"><TESKOV version="s"/>)",
                     [](const TeskConfig& c) { EXPECT_EQ(c.Version, "s"); }}),
    [](const auto& test) { return std::string(test.param.name); });

// Documents that fail, with a piece of the description that they must give.
struct RejectedCase {
  const char* name;
  std::string document;
  const char* fault;
};

class RejectedDocument : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedDocument, FailsWithADescription) {
  const Decoded d = Decode(GetParam().document);
  ASSERT_NE(d.error, nullptr);
  EXPECT_THAT(d.error->Text(), HasSubstr(GetParam().fault));
  EXPECT_THAT(d.error->Text(), HasSubstr("line "));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RejectedDocument,
    ::testing::Values(
        RejectedCase{"Empty", "", "no element found"},
        RejectedCase{"NoElement", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", "no element"},
        RejectedCase{"RootInLowerCase", "<teskov/>", R"(root element is "teskov")"},
        RejectedCase{"OtherRoot", "<CONFIG><TESKOV/></CONFIG>", R"(root element is "CONFIG")"},
        RejectedCase{"MismatchedTag", "<TESKOV>\n<LOG></INFO>\n</TESKOV>",
                     "line 2, column 8: mismatched tag"},
        RejectedCase{"UnclosedRoot", "<TESKOV><LOG/>", "no element found"},
        RejectedCase{"XmlVersionOtherThan10", R"(<?xml version="1.1"?><TESKOV/>)",
                     R"(XML version "1.1")"},
        RejectedCase{"EncodingOtherThanUtf8",
                     R"(<?xml version="1.0" encoding="ISO-8859-1"?><TESKOV/>)",
                     R"(encoding "ISO-8859-1")"},
        RejectedCase{"Utf16Bytes", std::string("\xFF\xFE<\0T\0/\0>\0", 10), "line 1"},
        RejectedCase{"InvalidUtf8", "<TESKOV version=\"\xC3\x28\"/>", "not well-formed"},
        RejectedCase{"DuplicateAttribute", R"(<TESKOV><SIP port="1" port="2"/></TESKOV>)",
                     "duplicate attribute"},
        RejectedCase{"UnboundPrefix", "<TESKOV><x:LOG/></TESKOV>", "unbound prefix"},
        RejectedCase{
            "IntegerInASectionNobodyReads", "<TESKOV>\n  <SIP port=\"5060a\"/>\n</TESKOV>",
            R"(line 2, column 3: attribute port of element SIP: "5060a" is not a decimal)"},
        RejectedCase{"IntegerDeepInTheSecondAgent",
                     R"(<TESKOV><AGENT/><AGENT><REGISTER expire="1h"/></AGENT></TESKOV>)",
                     R"(attribute expire of element REGISTER: "1h")"},
        RejectedCase{"IntegerElementNamesItsStartTag",
                     "<TESKOV>\n <LOG>\n   <DISKLIMIT>100MB\n</DISKLIMIT></LOG></TESKOV>",
                     "line 3, column 4: element DISKLIMIT: \"100MB\\n\" is not a decimal integer"},
        // Lines and columns are counted as the parser counts them: a byte
        // order mark and a multi-byte character are one column each, CR and
        // CR LF end a line, and an element from an entity is placed at the
        // reference.
        RejectedCase{"IntegerElementPositionAfterBomCrAndMultiByteText",
                     "\xEF\xBB\xBF<TESKOV>\r\n  <INFO>\r<PRODUCT>\xc3\xa9\xe2\x82\xac</PRODUCT>"
                     "   <SERVERID>1.5</SERVERID></INFO></TESKOV>",
                     "line 3, column 25: element SERVERID: \"1.5\""},
        RejectedCase{"IntegerElementFromAnEntityIsPlacedAtTheReference",
                     "<!DOCTYPE TESKOV [<!ENTITY p \"<PORT>12x</PORT>\">]>\n"
                     "<TESKOV><PBX>\n  &p;</PBX></TESKOV>",
                     "line 3, column 3: element PORT: \"12x\""},
        RejectedCase{"UndefinedEntity", "<TESKOV><LOG><PATH>&nope;</PATH></LOG></TESKOV>",
                     "undefined entity"},
        RejectedCase{"UndefinedEntityBesideAnInternalSubset",
                     "<!DOCTYPE TESKOV [<!ENTITY a \"x\">]><TESKOV version=\"&b;\"/>",
                     "undefined entity"},
        RejectedCase{"ExternalSubsetWithoutStandalone",
                     R"(<!DOCTYPE TESKOV SYSTEM "teskov.dtd"><TESKOV version="&v;"/>)",
                     "outside the document"},
        RejectedCase{"ParameterEntityReferenceWithoutStandalone",
                     R"(<!DOCTYPE TESKOV [<!ENTITY % p SYSTEM "p.ent"> %p;]><TESKOV/>)",
                     "outside the document"},
        RejectedCase{"UndeclaredEntityWithStandaloneExternalSubset",
                     R"(<?xml version="1.0" standalone="yes"?><!DOCTYPE TESKOV SYSTEM "d.dtd">
                        <TESKOV><LOG><PATH>&fromdtd;</PATH></LOG></TESKOV>)",
                     "undefined entity"}),
    [](const auto& test) { return std::string(test.param.name); });

// One integer as written in the document, and what it must decode to.
struct IntegerCase {
  const char* text;
  bool valid;
  std::int64_t value;
};

class IntegerValue : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerValue, DecodesTheSameInElementsAndAttributes) {
  const IntegerCase& c = GetParam();
  const Decoded element =
      Decode(std::string("<TESKOV><LOG><DISKLIMIT>") + c.text + "</DISKLIMIT></LOG></TESKOV>");
  const Decoded attribute =
      Decode(std::string("<TESKOV><COMMAND port=\"") + c.text + "\"/></TESKOV>");
  if (c.valid) {
    ASSERT_EQ(element.error, nullptr) << element.ErrorText();
    ASSERT_EQ(attribute.error, nullptr) << attribute.ErrorText();
    EXPECT_EQ(element.config.LogConfig.Disklimit, c.value);
    EXPECT_EQ(attribute.config.CommandConfig.Port, c.value);
  } else {
    EXPECT_NE(element.error, nullptr);
    EXPECT_NE(attribute.error, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IntegerValue,
    ::testing::Values(
        IntegerCase{"", true, 0}, IntegerCase{"100", true, 100},
        IntegerCase{" \n\t100\r\n ", true, 100}, IntegerCase{"+7", true, 7},
        IntegerCase{"-7", true, -7}, IntegerCase{"007", true, 7}, IntegerCase{"-0", true, 0},
        IntegerCase{"9223372036854775807", true, INT64_MAX},
        IntegerCase{"-9223372036854775808", true, INT64_MIN}, IntegerCase{"   ", false, 0},
        IntegerCase{"100MB", false, 0}, IntegerCase{"1.5", false, 0}, IntegerCase{"0x10", false, 0},
        IntegerCase{"1e3", false, 0}, IntegerCase{"+", false, 0}, IntegerCase{"-", false, 0},
        IntegerCase{"--1", false, 0}, IntegerCase{"+-1", false, 0}, IntegerCase{"1 2", false, 0},
        IntegerCase{"\xD9\xA1", false, 0},  // Arabic-Indic 1
        IntegerCase{"9223372036854775808", false, 0}, IntegerCase{"-9223372036854775809", false, 0},
        IntegerCase{"99999999999999999999", false, 0}));

TEST(DecodeConfig, IntegerElementsTakeAllTheirCharacterData) {
  const Decoded d = Decode(
      "<TESKOV><LOG><DISKLIMIT/></LOG><PBX><PORT><!--c--></PORT></PBX>"
      "<INFO><SERVERID> <![CDATA[4]]>&#x32;<!--c--> </SERVERID></INFO></TESKOV>");
  ASSERT_EQ(d.error, nullptr) << d.ErrorText();
  EXPECT_EQ(d.config.LogConfig.Disklimit, 0);
  EXPECT_EQ(d.config.PbxConfig.PbxPort, 0);
  EXPECT_EQ(d.config.InfoConfig.ServerID, 42);
}

TEST(DecodeConfig, LongValuesAreCutInTheDescription) {
  const std::string value(10000, '9');
  const Decoded d = Decode("<TESKOV><SIP port=\"" + value + "\"/></TESKOV>");
  ASSERT_NE(d.error, nullptr);
  EXPECT_THAT(d.error->Text(), HasSubstr("out of the signed 64-bit range"));
  EXPECT_LT(d.error->Text().size(), 300U);
}

// A file that an external entity or an external DTD names is never opened.
TEST(DecodeConfig, NeverReadsFilesTheDocumentNames) {
  const testsupport::TempDir dir;
  const std::string secret = dir.Write("secret", "SECRET-CONTENT");
  const std::string dtd = dir.Write("defs.dtd", "<!ENTITY fromdtd \"SECRET-DTD\">");
  const std::string documents[] = {
      "<!DOCTYPE TESKOV [<!ENTITY s SYSTEM \"file://" + secret +
          "\">]>"
          "<TESKOV><LOG><PATH>&s;</PATH></LOG></TESKOV>",
      "<!DOCTYPE TESKOV [<!ENTITY s SYSTEM \"" + secret +
          "\">]>"
          "<TESKOV><INFO><PRODUCT>&s;</PRODUCT></INFO></TESKOV>",
      "<?xml version=\"1.0\" standalone=\"yes\"?><!DOCTYPE TESKOV SYSTEM \"" + dtd +
          "\"><TESKOV><LOG><PATH>&fromdtd;</PATH></LOG></TESKOV>",
  };
  for (const std::string& document : documents) {
    const Decoded d = Decode(document);
    ASSERT_NE(d.error, nullptr) << document;
    EXPECT_THAT(d.error->Text(), Not(HasSubstr("SECRET"))) << document;
  }
}

// Nested entities that would expand to gigabytes stop at the expansion bound.
TEST(DecodeConfig, EntityExpansionBombFails) {
  std::string document = "<!DOCTYPE TESKOV [<!ENTITY e0 \"lollollollollollollollollollol\">";
  for (int i = 1; i <= 10; ++i) {
    document += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) document += "&e" + std::to_string(i - 1) + ";";
    document += "\">";
  }
  document += "]><TESKOV><LOG><PATH>&e10;</PATH></LOG></TESKOV>";
  const Decoded d = Decode(document);
  ASSERT_NE(d.error, nullptr);
  EXPECT_THAT(d.error->Text(), HasSubstr("amplification"));
}

}  // namespace
}  // namespace tesk
