// How documents map onto TeskConfig, and which documents fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "teskconf/internal/xmldecode.h"
#include "teskconf/teskconf.h"
#include "testsupport/cases.h"
#include "testsupport/tempdir.h"

namespace tesk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::PrintTo;

// The result of one decoding. `config` is kept on failure too, but the tests read it only after
// checking that `error` is null. ErrorText can be streamed into a message without a check, since
// it handles the null case itself.
struct Decoded {
  TeskConfig config;
  ErrorValue error;
  std::string ErrorText() const { return error ? error->Text() : std::string("<no error>"); }
};

// DecodeConfig fills a record that exists already, so `homeDir` is stored before the call. That
// lets a test see whether a value set earlier survives: with "/opt/x" and no HomeDir element in
// the document, the field still reads "/opt/x" afterwards.
Decoded Decode(std::string_view document, std::string homeDir = "") {
  Decoded d;
  d.config.HomeDir = std::move(homeDir);
  d.error = DecodeConfig(document, d.config);
  return d;
}

using xmldecode::kMaxDepth;
using xmldecode::kMaxDoctypeBytes;
using xmldecode::kMaxExpandedBytes;

// The size is known beforehand, so one reservation holds the whole result; some callers build
// documents of a megabyte and more. A count of 0 gives an empty string.
std::string Repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// A document whose elements nest `levels` deep, the root included; the
// innermost is a PATH inside LOG when there is room for it.
std::string Nested(std::size_t levels) {
  // The root counts as one level, so Nested(256) has the root and 255 nested elements. `levels`
  // must be at least 1, because the subtraction is unsigned.
  return "<TESKOV>" + Repeat("<a>", levels - 1) + Repeat("</a>", levels - 1) + "</TESKOV>";
}

// A document with entity `e` of `entityBytes` bytes referenced `references`
// times in PATH: `entityBytes * references` bytes of text from references.
std::string Expanding(std::size_t entityBytes, std::size_t references,
                      std::string_view doctype = "") {
  // `doctype` lands between the root's name and the "[", which is where an external identifier
  // belongs. Expanding(1024, 1024) declares 1 KiB once and refers to it 1024 times, giving exactly
  // 1 MiB of expanded text from a document of only a few kilobytes.
  return "<!DOCTYPE TESKOV " + std::string(doctype) + "[<!ENTITY e \"" +
         std::string(entityBytes, 'x') + "\">]><TESKOV><LOG><PATH>" + Repeat("&e;", references) +
         "</PATH></LOG></TESKOV>";
}

// Entities c0 ... cN, each the reference to the next, the last "end".
std::string EntityChain(std::size_t length) {
  // Makes `length` + 1 entities: for 2, c0 is "&c1;", c1 is "&c2;" and c2 is "end". Resolving c0
  // therefore takes `length` further steps, while the text it yields stays three bytes long.
  std::string chain;
  for (std::size_t i = 0; i < length; ++i) {
    chain += "<!ENTITY c" + std::to_string(i) + " \"&c" + std::to_string(i + 1) + ";\">";
  }
  return chain + "<!ENTITY c" + std::to_string(length) + " \"end\">";
}

// The port numbers and the addresses in this document all differ from one another, so a value
// stored in the wrong field cannot go unnoticed. Elements and attributes appear in one document to
// show that the sections do not disturb each other.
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
  // The root's own name is recorded, and its namespace is empty because the document declares
  // none.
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
  // ASSERT and not EXPECT: the lines after it index the vector, which would read past its end if
  // the count were wrong.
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
  // The second AGENT has no REGISTER child, so its number must be the default 0 and not the 3600
  // decoded for the agent before it.
  EXPECT_EQ(c.AgentConfig[1].RegisterConfig.RegisterExpire, 0);
  // The AGENT elements inside VOICEAGENT have the same name as those under the root but belong to
  // another list with other fields.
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
  // SERVER is mixed: its ports come from attributes, its address from the text between the tags.
  EXPECT_EQ(c.VoiceAgentConfig.MyAddr.ServerIP, "10.0.0.2");
  EXPECT_EQ(c.PbxConfig.PbxIp, "10.0.0.3");
  EXPECT_EQ(c.PbxConfig.PbxPort, 5080);
  EXPECT_EQ(c.HomeDir, "/opt/x");  // no HomeDir element: the stored value stays
  EXPECT_EQ(c.LogConfig.HomeDir, "");

  // Two samples suffice here: one value from a plain section and one from the second entry of a
  // list, which shows that the output goes past the first agent.
  const std::string shown = c.ShowConfig();
  EXPECT_THAT(shown, HasSubstr("PATH=/var/log/teskov"));
  EXPECT_THAT(shown, HasSubstr("AGENT name=a2"));
}

// Documents that load, each with what it must produce.
struct AcceptedCase {
  const char* name;
  std::string document;
  std::function<void(const TeskConfig&)> check;
};

// One fixture serves several groups of cases; the first argument of each instantiation keeps their
// test names apart.
class AcceptedDocument : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedDocument, LoadsAsExpected) {
  // The preset HomeDir is there for each accepted document, so the case with a HomeDir element
  // proves that the element replaces a value and does not merely fill an empty one.
  const Decoded d = Decode(GetParam().document, "/preset");
  // The case's own check runs only on a record that decoded without error; otherwise it would
  // report a string of misleading mismatches after the real cause.
  ASSERT_EQ(d.error, nullptr) << d.ErrorText();
  GetParam().check(d.config);
}

// These cases pin down how names, text and references map to fields. Several plant a value that
// would fail or overwrite something if it were used. In the case on what follows the root, an
// undefined reference, stray "<" and the byte 0xFF, which is not valid UTF-8, all stand after the
// root's end, so the document loads only because decoding ends there.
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
                       // "bad" is no integer, so this document loads only if DISKLIMIT is left
                       // undecoded below the unknown WRAP. An unknown element hides everything
                       // inside it, known names included.
                       EXPECT_EQ(c.LogConfig.Disklimit, 0);
                       // The PRODUCT inside the unknown X must not count, though it comes first
                       // and has the right name.
                       EXPECT_EQ(c.InfoConfig.Product, "p");
                       // "Port" differs from "port" by case alone and holds "bad"; had it matched,
                       // the integer would have failed the whole document.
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
                       // The entity's value is "eastA", since &#x41; is the letter A. &quot;
                       // yields a quote that belongs to the value and does not end the attribute.
                       EXPECT_EQ(c.Version, "\"eastA\"");
                       // Piece by piece: "a", &amp; as "&", "b", &#x20; as a space, &lt; as "<",
                       // then the CDATA section, in which "<c>&amp;" stands literally, nothing for
                       // the comment, and "eastA" for &site;.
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
                       // The agent inside the unknown X is left out, and the VOICEAGENT between
                       // the first and second agents neither adds to this list nor breaks its
                       // order.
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
              // The same element name fills two different fields, depending on whether it stands
              // under the root or under LOG; neither overwrites the other.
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
                       // The namespace recorded is the URI that the prefix stands for, not the
                       // prefix "t".
                       EXPECT_EQ(c.XMLName.Space, "urn:teskov");
                       // "o:version" belongs to another namespace than the root, yet it fills the
                       // field: once a prefix is declared, only the local part is compared.
                       EXPECT_EQ(c.Version, "v");
                       EXPECT_EQ(c.XMLName.Local, "TESKOV");
                       EXPECT_EQ(c.LogConfig.Path, "p");
                     }},
        AcceptedCase{"ExternalSubsetIsAcceptedWhenStandalone",
                     R"(<?xml version="1.0" standalone="yes"?>
                        <!DOCTYPE TESKOV SYSTEM "http://192.0.2.1/teskov.dtd"><TESKOV version="s"/>)",
                     [](const TeskConfig& c) { EXPECT_EQ(c.Version, "s"); }}),
    testsupport::CaseName);

// A DTD may name files outside the document; they are never opened, and
// what the document declares itself is used.
INSTANTIATE_TEST_SUITE_P(
    OutsideFiles, AcceptedDocument,
    ::testing::Values(
        AcceptedCase{"OutsideDtdOfAnEditor",
                     R"(<!DOCTYPE TESKOV SYSTEM "teskov.dtd">
                        <TESKOV version="1"><LOG><PATH>log</PATH></LOG></TESKOV>)",
                     [](const TeskConfig& c) {
                       // The external DTD named here is not needed, since the document refers to
                       // nothing that only it could declare.
                       EXPECT_EQ(c.Version, "1");
                       EXPECT_EQ(c.LogConfig.Path, "log");
                     }},
        AcceptedCase{"PublicOutsideDtdBesideAnInternalSubset",
                     R"(<!DOCTYPE TESKOV PUBLIC "-//Orvane//DTD Teskov//EN" "http://192.0.2.1/t.dtd"
                        [<!ENTITY where "logs2">]>
                        <TESKOV version="&where;"><LOG><PATH>&where;</PATH></LOG></TESKOV>)",
                     [](const TeskConfig& c) {
                       // One internal entity is used both in element text and in an attribute, and
                       // the outside DTD named beside it does not stop either from resolving.
                       EXPECT_EQ(c.LogConfig.Path, "logs2");
                       EXPECT_EQ(c.Version, "logs2");
                     }},
        AcceptedCase{"ParameterEntityDeclaredAndUsedInside",
                     R"(<!DOCTYPE TESKOV [
                          <!ENTITY % decl "<!ENTITY where 'logs3'><!ATTLIST SIP port CDATA '5061'>">
                          %decl;
                        ]><TESKOV><LOG><PATH>&where;</PATH></LOG><SIP/></TESKOV>)",
                     [](const TeskConfig& c) {
                       // The value of "decl" is itself two declarations, which take effect where
                       // %decl; stands. This line checks the first of them, the entity.
                       EXPECT_EQ(c.LogConfig.Path, "logs3");
                       // SIP carries no attribute in the document, so 5061 can come only from the
                       // ATTLIST inside the parameter entity. A default goes through the same
                       // integer decoding as a written value.
                       EXPECT_EQ(c.SIPConfig.Port, 5061);
                     }},
        AcceptedCase{"ParameterEntityInAValueDeclaredInsideAParameterEntity",
                     R"(<!DOCTYPE TESKOV [<!ENTITY % q "QQ"><!ENTITY % p "<!ENTITY w 'a&#37;q;b'>">
                        %p;]><TESKOV><LOG><PATH>&w;</PATH></LOG></TESKOV>)",
                     [](const TeskConfig& c) { EXPECT_EQ(c.LogConfig.Path, "aQQb"); }},
        AcceptedCase{"OutsideParameterEntityIsNeverRead",
                     R"(<!DOCTYPE TESKOV [<!ENTITY where "before"><!ENTITY % p SYSTEM "p.ent"> %p;]>
                        <TESKOV><LOG><PATH>&where;</PATH></LOG></TESKOV>)",
                     [](const TeskConfig& c) { EXPECT_EQ(c.LogConfig.Path, "before"); }},
        // Neither is an attribute default after one, nor after a parameter
        // entity whose value lost text to one: whatever they refer to.
        AcceptedCase{"AttributeDefaultsAfterAnUnreadParameterEntityAreNotUsed",
                     R"(<!DOCTYPE TESKOV [<!ENTITY % p SYSTEM "p.ent"> %p;
                        <!ATTLIST SIP value CDATA "d&u;e">]><TESKOV><SIP port="1"/></TESKOV>)",
                     [](const TeskConfig& c) {
                       // The default "d&u;e" refers to an entity that nobody declares. Since the
                       // default is not used after an unread parameter entity, that reference does
                       // no harm and the field stays empty.
                       EXPECT_EQ(c.SIPConfig.Value, "");
                       // Attributes written in the element itself are still read; only the
                       // declared defaults are dropped.
                       EXPECT_EQ(c.SIPConfig.Port, 1);
                     }},
        AcceptedCase{"AttributeDefaultsAfterAValueThatLostTextAreNotUsed",
                     R"(<!DOCTYPE TESKOV [<!ENTITY % p "<!ENTITY &#37; q 'a&#37;nope;b'>"> %p;
                        <!ATTLIST SIP value CDATA "d&u;e">]><TESKOV><SIP port="1"/></TESKOV>)",
                     [](const TeskConfig& c) {
                       // &#37; is "%", so expanding p declares a parameter entity q whose value is
                       // 'a%nope;b'. As "nope" is declared nowhere, that value loses text, and the
                       // default declared after it is not used either.
                       EXPECT_EQ(c.SIPConfig.Value, "");
                       EXPECT_EQ(c.SIPConfig.Port, 1);
                     }},
        // XML lets a processor that reads no outside files use the
        // declarations after an unread parameter entity only in a document
        // that declares itself standalone.
        AcceptedCase{"DeclarationsAfterAnUnreadParameterEntityCountWhenStandalone",
                     R"(<?xml version="1.0" standalone="yes"?><!DOCTYPE TESKOV [
                        <!ENTITY % p SYSTEM "p.ent"> %p; <!ENTITY where "after">]>
                        <TESKOV><LOG><PATH>&where;</PATH></LOG></TESKOV>)",
                     [](const TeskConfig& c) { EXPECT_EQ(c.LogConfig.Path, "after"); }},
        // Constructs of the public conformance documents: attribute defaults
        // (the first declaration wins), tokenised attributes, markup and CDATA
        // in entity texts, entity chains, declarations that nothing uses.
        AcceptedCase{"ConformanceConstructs",
                     R"(<!DOCTYPE TESKOV [
                 <!NOTATION n SYSTEM "http://192.0.2.1/">
                 <!ENTITY pic SYSTEM "http://192.0.2.1/p.gif" NDATA n>
                 <!ENTITY % unused SYSTEM "unused.dtd">
                 <!ATTLIST SIP port CDATA "5060" transport CDATA "udp" value NMTOKENS #IMPLIED>
                 <!ATTLIST SIP port CDATA "9999">
                 <!ATTLIST COMMAND : CDATA #IMPLIED>
                 <!ENTITY e1 "&e2;"> <!ENTITY e2 "&#60;PRODUCT>in&#60;/PRODUCT>">
                 <!ENTITY cd "<![CDATA[&foo;]]>"> <!ENTITY q "&#34;">
                 <?pi data?><!-- &nope; -->
               ]>
               <TESKOV version="&q;x&q;"><SIP transport="tcp" value="  a   b "/>
                 <COMMAND :="1" value="c"/><INFO>&e1;</INFO><LOG><PATH>&cd;</PATH></LOG></TESKOV>)",
                     [](const TeskConfig& c) {
                       // The port is declared twice, and XML makes the first declaration binding:
                       // 5060 and not 9999.
                       EXPECT_EQ(c.SIPConfig.Port, 5060);
                       // The written "tcp" goes before the declared default "udp".
                       EXPECT_EQ(c.SIPConfig.Transport, "tcp");
                       // The type NMTOKENS makes the parser trim the value and reduce inner runs
                       // of spaces to one, so "  a   b " becomes "a b". As plain CDATA it would
                       // keep its spaces.
                       EXPECT_EQ(c.SIPConfig.Value, "a b");
                       EXPECT_EQ(c.CommandConfig.Value, "c");
                       // &#60; turns into "<" when e2 is declared, so its text is real markup by
                       // the time e1 leads to it. The PRODUCT element made that way counts as a
                       // child of INFO.
                       EXPECT_EQ(c.InfoConfig.Product, "in");
                       // The entity brings its own CDATA section, in which "&foo;" is plain text,
                       // so it does not matter that no such entity is declared.
                       EXPECT_EQ(c.LogConfig.Path, "&foo;");
                       // q holds a quote character. Arriving through a reference, it becomes part
                       // of the value and cannot end the attribute, which is delimited by the same
                       // character.
                       EXPECT_EQ(c.Version, "\"x\"");
                     }},
        // References are followed without recursion, however long the chain.
        AcceptedCase{"LongEntityChainBesideAnOutsideDtd",
                     "<!DOCTYPE TESKOV SYSTEM \"teskov.dtd\" [" + EntityChain(20000) +
                         "]><TESKOV version=\"&c0;\"><LOG><PATH>&c0;</PATH></LOG></TESKOV>",
                     [](const TeskConfig& c) {
                       // The chain has 20000 links and is followed twice, once from an attribute
                       // and once from element text, so both ways of resolving references are put
                       // under the same load.
                       EXPECT_EQ(c.Version, "end");
                       EXPECT_EQ(c.LogConfig.Path, "end");
                     }}),
    testsupport::CaseName);

// One rule for names: a declared prefix is matched by the local part, any
// other name as it stands, so that it matches nothing and is skipped.
INSTANTIATE_TEST_SUITE_P(
    Names, AcceptedDocument,
    ::testing::Values(
        AcceptedCase{"UndeclaredPrefixesAndColonsMakePlainNames",
                     R"(<TESKOV><INFO><ext:NOTE>x</ext:NOTE><PRODUCT>p</PRODUCT></INFO>
                        <COMMAND ext:note="x" port="7"/><SIP a:b:c="1" :x="2" ext:port="x" value="v"/>
                        <LOG><ext:PATH>no</ext:PATH><a:b:PATH>no</a:b:PATH><:PATH>no</:PATH></LOG>
                        <ext:TESKOV/></TESKOV>)",
                     [](const TeskConfig& c) {
                       // The unknown "ext:NOTE" beside it is skipped without an error, although
                       // its prefix is declared nowhere.
                       EXPECT_EQ(c.InfoConfig.Product, "p");
                       EXPECT_EQ(c.CommandConfig.Port, 7);
                       // "ext:port" holds "x", which is no integer. It stays unmatched because
                       // "ext" is undeclared and the whole name counts, so the port keeps its
                       // default and the document loads.
                       EXPECT_EQ(c.SIPConfig.Port, 0);
                       EXPECT_EQ(c.SIPConfig.Value, "v");
                       // Three spellings are tried here, "ext:PATH", "a:b:PATH" and ":PATH"; in
                       // none of them may the part after the last colon be taken for the element
                       // PATH.
                       EXPECT_EQ(c.LogConfig.Path, "");
                     }},
        AcceptedCase{
            "PrefixesHoldWithinTheElementThatDeclaresThem",
            R"(<TESKOV xmlns:p="urn:p"><INFO xmlns:q="urn:q"><q:PRODUCT>a</q:PRODUCT></INFO>
                        <LOG><q:PATH>leak</q:PATH><p:LEVEL>INFO</p:LEVEL></LOG>
                        <SIP xmlns:p="" p:value="taken back" xml:transport="tcp" xmlns:port="9"/>
                        <PBX><xmlns:IP>x</xmlns:IP></PBX></TESKOV>)",
            [](const TeskConfig& c) {
              // The prefix q is declared on INFO itself, so within INFO "q:PRODUCT" matches as
              // PRODUCT.
              EXPECT_EQ(c.InfoConfig.Product, "a");
              // LOG is a sibling of INFO, so q is no longer in force there: "q:PATH" is then an
              // undeclared, plain name and its "leak" must not arrive.
              EXPECT_EQ(c.LogConfig.Path, "");
              // p was declared on the root and still holds inside LOG.
              EXPECT_EQ(c.LogConfig.Level, "INFO");
              // An empty xmlns:p takes the prefix back for this very element, so "p:value" on the
              // same tag no longer matches "value".
              EXPECT_EQ(c.SIPConfig.Value, "");
              // The prefix "xml" is bound without any declaration, so "xml:transport" matches by
              // its local part.
              EXPECT_EQ(c.SIPConfig.Transport, "tcp");
              // "xmlns:port" declares a prefix called "port"; it is not an attribute named port,
              // so its 9 must not be stored.
              EXPECT_EQ(c.SIPConfig.Port, 0);
              // "xmlns" serves to make declarations and is not itself a declared prefix, so an
              // element written "xmlns:IP" is not taken for IP.
              EXPECT_EQ(c.PbxConfig.PbxIp, "");
            }},
        AcceptedCase{"AnElementMayDeclareItsOwnPrefixAndTheLastAttributeWins",
                     R"(<TESKOV><o:LOG xmlns:o="urn:o"><o:PATH>own</o:PATH></o:LOG>
                        <SIP o:port="1" port="2" xmlns:o="urn:o"/>
                        <COMMAND port="2" o:port="3" xmlns:o="urn:o"/></TESKOV>)",
                     [](const TeskConfig& c) {
                       // LOG declares the prefix on the same tag that uses it, so declarations
                       // must be taken in before the element's own name is matched.
                       EXPECT_EQ(c.LogConfig.Path, "own");
                       // "o:port" and "port" are different names to the parser, so this is no
                       // duplicate, yet both match one field. They are stored in document order,
                       // and the later value, 2, stays.
                       EXPECT_EQ(c.SIPConfig.Port, 2);
                       // The same pair the other way round gives 3. The declaration of "o" even
                       // follows its use on this tag, so the order of attributes matters for the
                       // values but not for the declarations.
                       EXPECT_EQ(c.CommandConfig.Port, 3);
                     }},
        AcceptedCase{"RootDefaultNamespaceIsRecorded",
                     R"(<TESKOV xmlns="urn:x" version="v"><LOG><PATH>p</PATH></LOG></TESKOV>)",
                     [](const TeskConfig& c) {
                       // A default namespace is recorded like a prefixed one, while LOG and PATH,
                       // which inherit it, still match by their local names.
                       EXPECT_EQ(c.XMLName.Space, "urn:x");
                       EXPECT_EQ(c.XMLName.Local, "TESKOV");
                       EXPECT_EQ(c.LogConfig.Path, "p");
                     }}),
    testsupport::CaseName);

// What a document may cost is bounded; up to each bound it loads.
INSTANTIATE_TEST_SUITE_P(Bounds, AcceptedDocument,
                         ::testing::Values(AcceptedCase{"NestingUpToTheBound", Nested(kMaxDepth),
                                                        [](const TeskConfig& c) {
                                                          // Exactly kMaxDepth levels must load. The rejected
                                                          // cases try one level more, so the two together fix
                                                          // the bound to the level.
                                                          EXPECT_EQ(c.XMLName.Local, "TESKOV");
                                                        }},
                                           AcceptedCase{"EntityTextUpToTheBound",
                                                        Expanding(1024, kMaxExpandedBytes / 1024),
                                                        [](const TeskConfig& c) {
                                                          // 1024 bytes referenced kMaxExpandedBytes / 1024
                                                          // times is exactly the bound. The size shows that
                                                          // the text arrived whole and was not cut at some
                                                          // point below it.
                                                          EXPECT_EQ(c.LogConfig.Path.size(),
                                                                    kMaxExpandedBytes);
                                                        }}),
                         testsupport::CaseName);

// Documents that fail, with a piece of the description that they must give.
struct RejectedCase {
  // The name becomes part of the test's name, as with the accepted cases.
  const char* name;
  // A std::string and not a C string, because the UTF-16 case contains zero bytes; it is built
  // with an explicit length of 10 so that they are kept.
  std::string document;
  const char* fault;
};

class RejectedDocument : public ::testing::TestWithParam<RejectedCase> {};

// Each failing document must say both what is wrong and where; even the empty one has to give a
// line. Raw strings keep their indentation, so the columns that some cases expect depend on it: in
// UndeclaredEntityInText, 24 spaces and the 19 characters of three tags put the reference at
// column 44. Reindenting such a case changes its result.
TEST_P(RejectedDocument, FailsWithADescription) {
  const Decoded d = Decode(GetParam().document);
  // ASSERT, because the next lines call through the error and a document that loaded would leave
  // it null.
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
        RejectedCase{"UndeclaredPrefixOnTheRoot", "<ext:TESKOV/>",
                     R"(root element is "ext:TESKOV", expected TESKOV)"},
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
        RejectedCase{"UndeclaredEntityWithStandaloneExternalSubset",
                     R"(<?xml version="1.0" standalone="yes"?><!DOCTYPE TESKOV SYSTEM "d.dtd">
                        <TESKOV><LOG><PATH>&fromdtd;</PATH></LOG></TESKOV>)",
                     "undefined entity"}),
    testsupport::CaseName);

// A reference that only a file outside the document could resolve fails,
// wherever it is: the parser would drop some of them from the text unnoticed.
INSTANTIATE_TEST_SUITE_P(
    OutsideFiles, RejectedDocument,
    ::testing::Values(
        RejectedCase{"UndeclaredEntityInText",
                     R"(<!DOCTYPE TESKOV SYSTEM "teskov.dtd">
                        <TESKOV><LOG><PATH>&where;</PATH></LOG></TESKOV>)",
                     "line 2, column 44: entity \"where\" is not declared in the document; its "
                     "declaration could only be outside it, which is never read"},
        RejectedCase{"UndeclaredEntityInAnAttribute",
                     R"(<!DOCTYPE TESKOV SYSTEM "teskov.dtd"><TESKOV version="1&v;2"/>)",
                     "entity \"v\" is not declared in the document; its declaration could only be"},
        RejectedCase{
            "UndeclaredEntityInsideADeclaredOneInAnAttribute",
            R"(<!DOCTYPE TESKOV SYSTEM "t.dtd" [<!ENTITY a "x&u;y">]><TESKOV version="&a;"/>)",
            "entity \"u\" is not declared"},
        RejectedCase{"UndeclaredEntityInAnAttributeOfAnElementFromAnEntity",
                     R"(<!DOCTYPE TESKOV SYSTEM "t.dtd" [<!ENTITY t "<SIP port='1&u;2'/>">]>
                        <TESKOV>&t;</TESKOV>)",
                     "entity \"u\" is not declared"},
        RejectedCase{"UndeclaredEntityInAnAttributeOfASkippedElement",
                     R"(<!DOCTYPE TESKOV SYSTEM "t.dtd"><TESKOV><X><Y a="&u;"/></X></TESKOV>)",
                     "entity \"u\" is not declared"},
        RejectedCase{"UndeclaredEntityInAnAttributeDefault",
                     R"(<!DOCTYPE TESKOV SYSTEM "t.dtd" [<!ATTLIST SIP value CDATA "d&u;e">]>
                        <TESKOV><SIP/></TESKOV>)",
                     "entity \"u\" is not declared"},
        RejectedCase{"UndeclaredEntityInAnAttributeDefaultFromAParameterEntity",
                     R"(<!DOCTYPE TESKOV [<!ENTITY % p "<!ATTLIST SIP value CDATA 'd&u;e'>"> %p;]>
                        <TESKOV><SIP/></TESKOV>)",
                     "entity \"u\" is not declared in the document"},
        RejectedCase{"UndeclaredEntityBesideAnInternalParameterEntity",
                     R"(<!DOCTYPE TESKOV [<!ENTITY % p "<!ENTITY a 'x'>"> %p;]>
                        <TESKOV><LOG><PATH>&u;</PATH></LOG></TESKOV>)",
                     "entity \"u\" is not declared in the document"},
        RejectedCase{"DeclarationAfterAnUnreadParameterEntity",
                     R"(<!DOCTYPE TESKOV [<!ENTITY % p SYSTEM "p.ent"> %p; <!ENTITY where "x">]>
                        <TESKOV><LOG><PATH>&where;</PATH></LOG></TESKOV>)",
                     "entity \"where\" is declared after a parameter entity that is never read"},
        RejectedCase{"DeclarationAfterAnUndeclaredParameterEntity",
                     R"(<!DOCTYPE TESKOV [ %nowhere; <!ENTITY where "x">]>
                        <TESKOV version="&where;"/>)",
                     "entity \"where\" is declared after a parameter entity that is never read"},
        RejectedCase{
            "ValueThatTakesTextFromAnUnreadParameterEntity",
            R"(<!DOCTYPE TESKOV [<!ENTITY % ext SYSTEM "x.ent">
                        <!ENTITY % p "<!ENTITY w 'a&#37;ext;b'>"> %p;]>
                        <TESKOV><LOG><PATH>&w;</PATH></LOG></TESKOV>)",
            "entity \"w\" takes text from parameter entity \"ext\", whose text is outside"},
        RejectedCase{
            "ValueThatTakesTextFromAnUndeclaredParameterEntity",
            R"(<!DOCTYPE TESKOV [<!ENTITY % p "<!ENTITY w 'a&#37;nope;b'>"> %p;]>
                        <TESKOV><LOG><PATH>&w;</PATH></LOG></TESKOV>)",
            "entity \"w\" takes text from parameter entity \"nope\", which is not declared"},
        RejectedCase{"OutsideGeneralEntityInText",
                     R"(<!DOCTYPE TESKOV [<!ENTITY s SYSTEM "s.txt">]>
                        <TESKOV><LOG><PATH>&s;</PATH></LOG></TESKOV>)",
                     R"(entity "s" is the outside file "s.txt", which is never read)"},
        RejectedCase{"OutsideGeneralEntityThroughAnInternalOne",
                     R"(<!DOCTYPE TESKOV [<!ENTITY e1 "&e2;"><!ENTITY e2 SYSTEM "e2.txt">]>
                        <TESKOV><LOG><PATH>&e1;</PATH></LOG></TESKOV>)",
                     R"(entity "e2" is the outside file "e2.txt")"}),
    testsupport::CaseName);

// The cause blames a file outside the document only where the document
// names one.
TEST(DecodeConfig, UndeclaredEntityCauseNamesAnOutsideFileOnlyWhenThereIsOne) {
  // The three documents differ only in what their DTD holds: a parameter entity declared inside,
  // one declared nowhere, and one that names a file. Only the last may mention a declaration
  // outside the document.
  const struct {
    std::string document;
    const char* ending;
  } cases[] = {
      {R"(<!DOCTYPE TESKOV [<!ENTITY % p "<!ENTITY a 'x'>"> %p;]><TESKOV version="&u;"/>)",
       "entity \"u\" is not declared in the document"},
      {R"(<!DOCTYPE TESKOV [ %nowhere; ]><TESKOV version="&u;"/>)",
       "entity \"u\" is not declared in the document"},
      {R"(<!DOCTYPE TESKOV [<!ENTITY % p SYSTEM "p.ent"> %p;]><TESKOV version="&u;"/>)",
       "entity \"u\" is not declared in the document; its declaration could only be outside it, "
       "which is never read"},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.document);
    ASSERT_NE(d.error, nullptr) << c.document;
    // EndsWith is needed here: the short text is also the beginning of the long one, so a search
    // for it anywhere would accept the extra clause about the outside.
    EXPECT_THAT(d.error->Text(), ::testing::EndsWith(c.ending)) << c.document;
  }
}

// Past each bound a document fails promptly, with a cause that names it.
INSTANTIATE_TEST_SUITE_P(
    Bounds, RejectedDocument,
    ::testing::Values(
        RejectedCase{"NestingPastTheBound", Nested(kMaxDepth + 1),
                     "elements nest deeper than 256 levels (the bound on nesting)"},
        RejectedCase{"NestingPastTheBoundThroughEntities",
                     "<!DOCTYPE TESKOV [<!ENTITY n \"" + Repeat("<a>", 200) + Repeat("</a>", 200) +
                         "\">]><TESKOV>" + Repeat("<b>", 60) + "&n;" + Repeat("</b>", 60) +
                         "</TESKOV>",
                     "elements nest deeper than 256 levels"},
        RejectedCase{
            "EntityTextPastTheBound", Expanding(1024, kMaxExpandedBytes / 1024 + 1),
            "entity references and attribute defaults produce more than 1 MiB of text (the "
            "bound on expanded text)"},
        RejectedCase{"EntityTextPastTheBoundWhereNothingTakesIt",
                     "<!DOCTYPE TESKOV [<!ENTITY e \"" + std::string(4096, 'x') +
                         "<!--c--><?p?>\">]><TESKOV><X>" +
                         Repeat("&e;", kMaxExpandedBytes / 4096 + 1) + "</X></TESKOV>",
                     "and attribute defaults produce more than 1 MiB of text"},
        RejectedCase{"EntityTextPastTheBoundInAttributes",
                     "<!DOCTYPE TESKOV [<!ENTITY e \"" + std::string(4096, 'x') + "\">]><TESKOV>" +
                         Repeat("<X a=\"&e;\"/>", kMaxExpandedBytes / 4096 + 1) + "</TESKOV>",
                     "and attribute defaults produce more than 1 MiB of text"},
        RejectedCase{"EntityTextPastTheBoundInAttributeDefaults",
                     "<!DOCTYPE TESKOV [<!ATTLIST X a CDATA \"" + std::string(4096, 'x') +
                         "\">]><TESKOV>" + Repeat("<X/>", kMaxExpandedBytes / 4096 + 1) +
                         "</TESKOV>",
                     "and attribute defaults produce more than 1 MiB of text"},
        RejectedCase{"ExpansionWorkPastTheBound",
                     [] {
                       // References to an empty entity, a thousandfold at each
                       // of four levels: no text at all, and 10^12 expansions.
                       std::string dtd = "<!ENTITY e0 \"\">";
                       // Each level is 1000 references of 4 bytes, about 4 KB, so the whole
                       // document stays near 16 KB. Since e0 is empty, the bound on expanded text
                       // can never be reached, and only the bound on work can end the expansion.
                       for (int i = 1; i <= 4; ++i) {
                         dtd += "<!ENTITY e" + std::to_string(i) + " \"" +
                                Repeat("&e" + std::to_string(i - 1) + ";", 1000) + "\">";
                       }
                       return "<!DOCTYPE TESKOV [" + dtd + "]><TESKOV><X>&e4;</X></TESKOV>";
                     }(),
                     "entity references take more than a quarter of the document's size to expand "
                     "(the bound on expansion work once the parser has processed 8 MiB)"},
        RejectedCase{"DoctypePastItsBound",
                     "<!DOCTYPE TESKOV [<!-- " + std::string(kMaxDoctypeBytes, 'x') +
                         " --><!ENTITY e \"x\">]><TESKOV/>",
                     "the document type declaration is larger than 1 MiB (the bound on its size)"}),
    testsupport::CaseName);

// One integer as written in the document, and what it must decode to.
struct IntegerCase {
  // The text is put into a document unchanged, so it must not contain characters that mean
  // something to XML, such as "<", "&" or a quote.
  const char* text;
  bool valid;
  // Read only when `valid` is true; the rejected rows put 0 here as a filler.
  std::int64_t value;
};

class IntegerValue : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerValue, DecodesTheSameInElementsAndAttributes) {
  const IntegerCase& c = GetParam();
  // The same text is decoded once as element content and once as an attribute. The parser treats
  // white space differently in the two, turning tabs and line ends in an attribute into spaces,
  // yet both must give the same result.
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
    // A rejected integer has to fail in both places; the wording and position of the failure are
    // covered by the rejected documents above.
    EXPECT_NE(element.error, nullptr);
    EXPECT_NE(attribute.error, nullptr);
  }
}

// An empty text is 0, but one of white space alone is an error. The limits are tried from both
// sides: 9223372036854775807 loads and the next number fails, and the negative side reaches one
// further, so a decoder that first read the digits as a positive number would lose INT64_MIN.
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

// Comments add nothing to the text, so a PORT that holds only a comment counts as empty and gives
// 0, like the self-closed DISKLIMIT. In SERVERID a space, the CDATA "4", &#x32; for "2" and
// another space join to " 42 ", which decodes as 42.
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
  // Ten thousand nines are well-formed digits, so the failure must speak of the range and not call
  // the value something other than a decimal.
  const std::string value(10000, '9');
  const Decoded d = Decode("<TESKOV><SIP port=\"" + value + "\"/></TESKOV>");
  ASSERT_NE(d.error, nullptr);
  EXPECT_THAT(d.error->Text(), HasSubstr("out of the signed 64-bit range"));
  // The value alone has 10000 characters, so staying below 300 shows that the description quotes
  // only a part of it.
  EXPECT_LT(d.error->Text().size(), 300U);
}

// A file that an outside entity or DTD names is never opened: a FIFO there
// would block the load, and a readable file would change what loads.
TEST(DecodeConfig, NeverReadsFilesTheDocumentNames) {
  const testsupport::TempDir dir;
  const std::string secret = dir.Write("secret", "SECRET-CONTENT");
  // This DTD would leave a trace in two ways if it were read: through the entity "fromdtd" in the
  // failing documents and through the default for SIP's value in the loading ones.
  const std::string dtd = dir.Write(
      "defs.dtd", "<!ENTITY fromdtd \"SECRET-DTD\"><!ATTLIST SIP value CDATA \"SECRET-DEFAULT\">");
  const std::string fifo = dir / "fifo";
  // Nobody ever opens the FIFO for writing, so a decoder that opened it for reading would block
  // there until the alarm ends the process.
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo);
  ::alarm(30);  // a decoder that opened the FIFO would wait for a writer for ever

  // Each of these needs text that only an outside file could give: an entity written as a file URL
  // and as a bare path, the DTD with and without the standalone declaration, and the FIFO as a
  // DTD.
  const std::string failing[] = {
      "<!DOCTYPE TESKOV [<!ENTITY s SYSTEM \"file://" + secret +
          "\">]><TESKOV><LOG><PATH>&s;</PATH></LOG></TESKOV>",
      "<!DOCTYPE TESKOV [<!ENTITY s SYSTEM \"" + secret +
          "\">]><TESKOV><INFO><PRODUCT>&s;</PRODUCT></INFO></TESKOV>",
      "<?xml version=\"1.0\" standalone=\"yes\"?><!DOCTYPE TESKOV SYSTEM \"" + dtd +
          "\"><TESKOV><LOG><PATH>&fromdtd;</PATH></LOG></TESKOV>",
      "<!DOCTYPE TESKOV SYSTEM \"" + dtd + "\"><TESKOV><LOG><PATH>&fromdtd;</PATH></LOG></TESKOV>",
      "<!DOCTYPE TESKOV SYSTEM \"" + fifo + "\"><TESKOV version=\"&fromfifo;\"/>",
  };
  for (const std::string& document : failing) {
    const Decoded d = Decode(document);
    ASSERT_NE(d.error, nullptr) << document;
    // Failing is not enough: the description must not carry the file's contents either. Each
    // planted text contains "SECRET", so one search covers them all.
    EXPECT_THAT(d.error->Text(), Not(HasSubstr("SECRET"))) << document;
  }

  // These name the same files but refer to nothing in them, so they must load. The last one names
  // both files through parameter entities. The alarm set above also covers this loop and is
  // cancelled after it.
  const std::string loading[] = {
      "<!DOCTYPE TESKOV SYSTEM \"" + dtd + "\"><TESKOV><SIP/></TESKOV>",
      "<!DOCTYPE TESKOV SYSTEM \"" + fifo + "\"><TESKOV><SIP/></TESKOV>",
      "<!DOCTYPE TESKOV [<!ENTITY % d SYSTEM \"" + dtd + "\"><!ENTITY % f SYSTEM \"" + fifo +
          "\"> %d; %f;]><TESKOV><SIP/></TESKOV>",
  };
  for (const std::string& document : loading) {
    const Decoded d = Decode(document);
    ASSERT_EQ(d.error, nullptr) << d.ErrorText();
    // Anything but an empty value here would be "SECRET-DEFAULT", taken from the DTD's attribute
    // default.
    EXPECT_EQ(d.config.SIPConfig.Value, "") << document;
  }
  ::alarm(0);
}

// Nested entities that would expand to gigabytes stop at the bound on the
// text that references produce.
TEST(DecodeConfig, EntityExpansionBombFails) {
  // Each entity refers ten times to the one before it, so after ten levels &e10; stands for 10^10
  // copies of e0, all from a document well below a kilobyte or two.
  std::string document = "<!DOCTYPE TESKOV [<!ENTITY e0 \"lollollollollollollollollollol\">";
  for (int i = 1; i <= 10; ++i) {
    document += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) document += "&e" + std::to_string(i - 1) + ";";
    document += "\">";
  }
  document += "]><TESKOV><LOG><PATH>&e10;</PATH></LOG></TESKOV>";
  const Decoded d = Decode(document);
  ASSERT_NE(d.error, nullptr);
  // The cause must be the bound on text, which sets this case apart from the one with empty
  // entities, where the bound on expansion work applies.
  EXPECT_THAT(d.error->Text(), HasSubstr("produce more than 1 MiB of text"));
}

}  // namespace
}  // namespace tesk
