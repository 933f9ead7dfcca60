// recordtext: a record written out by the rule tables of xmldecode.h, so
// that the fields are named once, in the tables. Internal to teskconf.
//
// ShowRecord is a summary for operators, one line for the root, for each
// child of the root and for each entry of a list, with the names the
// document uses:
//
//   TESKOV version=1.0
//   LOG PATH=/var/log/x DISKLIMIT=10 ROTATE(size=30 num=10 yesno=YES) ...
//   AGENT name=a1 value=v REGISTER(value=r transport=udp expire=3600 username=u) ...
//   VOICEAGENT SERVER(port=8000 baseport=20000 range=1000 text=10.0.0.2)
//   VOICEAGENT AGENT name=v1 action=record port=9000 voiceport=9001 ip=10.0.0.9
//   HomeDir=/opt/x
//
// Texts appear as they are, integers in decimal, an element's own
// character data as text=.
//
// WriteDocument writes the XML document that decodes into the record: what
// is empty or 0 is left out (absent means the same), every entry of a list
// is written, one element a line, indented by two spaces a level. Texts must
// be made of XML characters (no control characters but tab, line feed and
// carriage return).
#pragma once

#include <string>
#include <string_view>

#include "teskconf/internal/xmldecode.h"

namespace tesk::xmldecode {

[[nodiscard]] std::string ShowRecord(std::string_view rootName, const ElementShape& shape,
                                     const void* record);
[[nodiscard]] std::string WriteDocument(std::string_view rootName, const ElementShape& shape,
                                        const void* record);

}  // namespace tesk::xmldecode
