// teskconf: the installation's XML configuration, <home>/config/teskov.xml,
// decoded once per process into the process-wide record gTeskConfig.
//
//   auto [conf, err] = tesk::OpenConfig(home + "/config/teskov.xml", home);
//   if (err != nullptr) { err->PrintWithCaller(0); ... }
//
// Texts are taken exactly as written in the document; integers are signed
// 64-bit decimals, and one malformed integer anywhere fails the whole load.
// Every element and attribute is optional: what is absent stays empty or 0.
// The record is written only while it is loaded and read-only afterwards, so
// any thread may read it once OpenConfig has returned. It is never freed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "teskerror/teskerror.h"

namespace tesk {

// An element's name: namespace (empty when none) and local name.
struct XMLName {
  std::string Space;
  std::string Local;
};

struct InfoConfig {           // <INFO>
  std::string Product;        // <PRODUCT>
  std::string TenentID;       // <TENENTID> [sic]: kept, as files and callers spell it
  std::int64_t ServerID = 0;  // <SERVERID>
  std::string ServerIP;       // <SERVERIP>
};

struct RotateConfig {  // <ROTATE size= num= yesno=>; parsed by the logger
  std::string Size;    // threshold in MB
  std::string Num;     // files per day
  std::string YesNo;   // "YES" in any letter case turns rotation on
};

struct DelConfig {           // <DELPERIOD day= hour=>
  std::int64_t DelDay = 0;   // 0 becomes 90 at loading
  std::int64_t DelHour = 0;  // 0 becomes 2 at loading
};

// "Disklimit" [sic], beside the logger's DiskLimit: both spellings are kept, as
// callers spell them.
struct LogConfig {                  // <LOG>
  std::string Path;                 // <PATH>; made absolute against the home directory at loading
  std::int64_t Disklimit = 0;       // <DISKLIMIT>: free-space floor in MB
  std::string Level;                // <LEVEL>
  std::string Output;               // <OUTPUT>
  tesk::RotateConfig RotateConfig;  // <ROTATE>
  tesk::DelConfig DelConfig;        // <DELPERIOD>
  std::string HomeDir;              // set to the loader's home directory after decoding

  const std::string& GetHomeDir() const { return HomeDir; }
};

struct CommandConfig {  // <COMMAND value= transport= port=>
  std::string Value;
  std::string Transport;
  std::int64_t Port = 0;
};

struct CallEventConfig {  // <CALLEVENT value= production= version=>
  std::string Value;
  std::string Production;
  std::string Version;
};

struct SIPConfig {  // <SIP value= transport= port= proxy=>
  std::string Value;
  std::string Transport;
  std::int64_t Port = 0;
  std::string SIPProxy;
};

struct RegisterConfig {  // <REGISTER value= transport= expire= username=>
  std::string RegisterValue;
  std::string RegisterTransport;
  std::int64_t RegisterExpire = 0;
  std::string RegisterUserName;
};

struct OptionsConfig {  // <OPTIONS value= interval=>
  std::string OptionsValue;
  std::int64_t OptionsInterval = 0;
};

struct MediaConfig {  // <MEDIA m= port= format=>
  std::string Media;
  std::int64_t Port = 0;
  std::string Format;
};

struct AgentConfig {  // <AGENT name= value=> directly under the root
  std::string Name;
  std::string Value;
  tesk::RegisterConfig RegisterConfig;  // <REGISTER>
  tesk::OptionsConfig OptionsConfig;    // <OPTIONS>
  tesk::MediaConfig MediaConfig;        // <MEDIA>
};

struct AgentInfo {  // <AGENT name= action= port= voiceport= ip=> inside <VOICEAGENT>
  std::string Name;
  std::string Action;
  std::int64_t Port = 0;
  std::int64_t VoicePort = 0;
  std::string IP;
};

struct MyAddr {  // <SERVER port= baseport= range=>address</SERVER>
  std::int64_t ServerPort = 0;
  std::int64_t BasePort = 0;
  std::int64_t PortRange = 0;
  std::string ServerIP;  // the element's own character data
};

struct VoiceAgentConfig {                  // <VOICEAGENT>
  std::vector<tesk::AgentInfo> AgentInfo;  // each <AGENT>, in document order
  tesk::MyAddr MyAddr;                     // <SERVER>
};

struct PbxConfig {           // <PBX>
  std::string PbxIp;         // <IP>
  std::int64_t PbxPort = 0;  // <PORT>
};

struct TeskConfig {  // root <TESKOV version=>
  tesk::XMLName XMLName;
  std::string Version;
  tesk::InfoConfig InfoConfig;
  tesk::LogConfig LogConfig;
  tesk::CommandConfig CommandConfig;
  tesk::CallEventConfig CallEventConfig;
  tesk::SIPConfig SIPConfig;
  std::vector<tesk::AgentConfig> AgentConfig;  // each <AGENT> under the root, in document order
  tesk::VoiceAgentConfig VoiceAgentConfig;
  tesk::PbxConfig PbxConfig;
  std::string HomeDir;  // <HomeDir> under the root replaces the loader's value

  const std::string& GetHomeDir() const { return HomeDir; }
  const std::string& GetPbxIp() const { return PbxConfig.PbxIp; }
  std::int64_t GetServerID() const { return InfoConfig.ServerID; }
  const std::string& GetServerIP() const { return InfoConfig.ServerIP; }
  // A readable summary of the record, for operators: a line for the root,
  // each section and each entry, the fields named as the document names them
  // ("LOG PATH=/var/log/x DISKLIMIT=10 ...", "AGENT name=a1 ...").
  std::string ShowConfig() const;
  void SetHomeDir(std::string homeDir) { HomeDir = std::move(homeDir); }
};

// The process-wide record: null until a load succeeds, null again when it fails.
extern TeskConfig* gTeskConfig;
// Run-once guard of the load.
extern std::once_flag onceConfig;

// Decodes `document` into `config` by the configuration format's rules. On
// failure returns the decoder's description of the fault (with line and
// column) and leaves `config` partly filled. Exposed for tests and tools; the
// process-wide load is OpenConfig.
//
// Nothing outside `document` is ever read: a DTD or parameter entity in
// another file may be named, but is never opened, and a reference that only
// such a file could resolve fails (an undeclared entity, an outside general
// entity), in text and attribute values alike. A prefix that no open element
// declares leaves a plain name, which matches nothing. What a document may
// cost is bounded, and each bound fails with a cause that names it (the
// figures are in xmldecode.h): elements nest at most 256 deep; entity
// references and attribute defaults produce at most 1 MiB of text; the
// document type declaration is at most 1 MiB long; at most 4096 distinct
// element names and 4096 distinct attribute names besides the
// configuration's own; at most 1024 namespace declarations in force at once;
// and the decoded record (entries written out or produced by entities
// alike), the parser's own memory and the names kept take at most 32 MiB
// plus three times the document's size together. Nothing
// after the root element's end tag is looked at.
[[nodiscard]] ErrorValue DecodeConfig(std::string_view document, TeskConfig& config);

// The largest configuration file that is loaded: 64 MiB, thirty times the
// largest installation known. A larger file is refused before it is read.
inline constexpr std::int64_t kMaxConfigBytes = std::int64_t{64} << 20;

// Whom a load lets decide the configuration. The configuration names the home
// directory, and with it the program that the loader starts: a program that
// acts on it with root's rights must not take it from a file that another
// account could have written.
enum class ConfigTrust {
  // Whoever can write the file: for programs that only read their settings.
  kAnyWriter,
  // Only root and the effective user: the file and every directory from "/"
  // down to it (links included) must be owned by one of them and writable by
  // no one else; a directory that others may write counts only when it is
  // sticky and root's own, as /tmp is. Otherwise the load fails with
  // TESKERRCONFOpenFile and a cause that names the path and why: "open <path>:
  // <dir> is writable by its group (mode 0775); only root may be able to
  // change it" (sysio/walk.h lists the texts).
  kRootOrSelf,
};

// Loads `ConfigFileName` once per process. The first call opens the file
// (close-on-exec, without blocking), reads it whole, stores `homeDir` in the
// record, decodes the document, makes the log path absolute against `homeDir`,
// fills the default deletion period (90 days, hour 2) and stores `homeDir` in
// the log section. It returns gTeskConfig and null, or null and one of
// TESKERRCONFOpenFile, TESKERRCONFFileNotFound, TESKERRCONFUnmarshal with the
// cause attached:
//   - open (or the status of the open file) fails: TESKERRCONFOpenFile,
//     "open <path>: <reason>"
//   - neither a regular file nor a directory (a FIFO, device or socket):
//     TESKERRCONFOpenFile, "open <path>: not a regular file"
//   - larger than kMaxConfigBytes: TESKERRCONFOpenFile,
//     "open <path>: file too large (limit 64 MiB)"
//   - read fails (a directory): TESKERRCONFFileNotFound, "read <path>: <reason>"
//   - no bytes at all: TESKERRCONFFileNotFound, no cause
//   - decoding fails: TESKERRCONFUnmarshal, the decoder's description
//   - memory runs out: the error of the step that needed it,
//     "<open|read|decode> <path>: cannot allocate memory"
// A symbolic link is followed (operators link configuration files), with
// kRootOrSelf only when root or the effective user owns it. The file
// is read until its size (as the open descriptor reports it) has been read or
// its end is reached, and exactly the bytes read are decoded; a file that
// grows meanwhile is read no further, so the bound also holds for the read.
// Every later call reads nothing and returns the first call's outcome again:
// the same record, or null and the first call's error. Prints nothing.
[[nodiscard]] std::pair<TeskConfig*, TeskError*> OpenConfig(
    const std::string& ConfigFileName, const std::string& homeDir,
    ConfigTrust trust = ConfigTrust::kAnyWriter);

}  // namespace tesk
