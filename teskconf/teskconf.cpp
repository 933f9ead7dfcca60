#include "teskconf/teskconf.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "sysio/io.h"
#include "sysio/walk.h"
#include "teskconf/internal/configload.h"
#include "teskconf/internal/recordtext.h"
#include "teskconf/internal/xmldecode.h"
#include "teskerror/teskerrordef.h"

namespace tesk {

TeskConfig* gTeskConfig = nullptr;
std::once_flag onceConfig;

namespace {

using xmldecode::Attribute;
using xmldecode::AttributeRule;
using xmldecode::Child;
using xmldecode::ChildRule;
using xmldecode::Record;
using xmldecode::Repeated;
using xmldecode::Text;
using xmldecode::Value;

// The document's layout: one table per record, from the leaves up to the
// root TESKOV. Names are matched exactly; anything not listed is skipped.

constexpr ChildRule kInfoChildren[] = {
    Value<&InfoConfig::Product>("PRODUCT"),
    Value<&InfoConfig::TenentID>("TENENTID"),
    Value<&InfoConfig::ServerID>("SERVERID"),
    Value<&InfoConfig::ServerIP>("SERVERIP"),
};
constexpr auto kInfo = Record<InfoConfig>({}, kInfoChildren);

constexpr AttributeRule kRotateAttributes[] = {
    Attribute<&RotateConfig::Size>("size"),
    Attribute<&RotateConfig::Num>("num"),
    Attribute<&RotateConfig::YesNo>("yesno"),
};
constexpr auto kRotate = Record<RotateConfig>(kRotateAttributes, {});

constexpr AttributeRule kDelPeriodAttributes[] = {
    Attribute<&DelConfig::DelDay>("day"),
    Attribute<&DelConfig::DelHour>("hour"),
};
constexpr auto kDelPeriod = Record<DelConfig>(kDelPeriodAttributes, {});

constexpr ChildRule kLogChildren[] = {
    Value<&LogConfig::Path>("PATH"),
    Value<&LogConfig::Disklimit>("DISKLIMIT"),
    Value<&LogConfig::Level>("LEVEL"),
    Value<&LogConfig::Output>("OUTPUT"),
    Child<&LogConfig::RotateConfig>("ROTATE", kRotate),
    Child<&LogConfig::DelConfig>("DELPERIOD", kDelPeriod),
    Value<&LogConfig::HomeDir>("HomeDir"),
};
constexpr auto kLog = Record<LogConfig>({}, kLogChildren);

constexpr AttributeRule kCommandAttributes[] = {
    Attribute<&CommandConfig::Value>("value"),
    Attribute<&CommandConfig::Transport>("transport"),
    Attribute<&CommandConfig::Port>("port"),
};
constexpr auto kCommand = Record<CommandConfig>(kCommandAttributes, {});

constexpr AttributeRule kCallEventAttributes[] = {
    Attribute<&CallEventConfig::Value>("value"),
    Attribute<&CallEventConfig::Production>("production"),
    Attribute<&CallEventConfig::Version>("version"),
};
constexpr auto kCallEvent = Record<CallEventConfig>(kCallEventAttributes, {});

constexpr AttributeRule kSipAttributes[] = {
    Attribute<&SIPConfig::Value>("value"),
    Attribute<&SIPConfig::Transport>("transport"),
    Attribute<&SIPConfig::Port>("port"),
    Attribute<&SIPConfig::SIPProxy>("proxy"),
};
constexpr auto kSip = Record<SIPConfig>(kSipAttributes, {});

constexpr AttributeRule kRegisterAttributes[] = {
    Attribute<&RegisterConfig::RegisterValue>("value"),
    Attribute<&RegisterConfig::RegisterTransport>("transport"),
    Attribute<&RegisterConfig::RegisterExpire>("expire"),
    Attribute<&RegisterConfig::RegisterUserName>("username"),
};
constexpr auto kRegister = Record<RegisterConfig>(kRegisterAttributes, {});

constexpr AttributeRule kOptionsAttributes[] = {
    Attribute<&OptionsConfig::OptionsValue>("value"),
    Attribute<&OptionsConfig::OptionsInterval>("interval"),
};
constexpr auto kOptions = Record<OptionsConfig>(kOptionsAttributes, {});

constexpr AttributeRule kMediaAttributes[] = {
    Attribute<&MediaConfig::Media>("m"),
    Attribute<&MediaConfig::Port>("port"),
    Attribute<&MediaConfig::Format>("format"),
};
constexpr auto kMedia = Record<MediaConfig>(kMediaAttributes, {});

constexpr AttributeRule kAgentAttributes[] = {
    Attribute<&AgentConfig::Name>("name"),
    Attribute<&AgentConfig::Value>("value"),
};
constexpr ChildRule kAgentChildren[] = {
    Child<&AgentConfig::RegisterConfig>("REGISTER", kRegister),
    Child<&AgentConfig::OptionsConfig>("OPTIONS", kOptions),
    Child<&AgentConfig::MediaConfig>("MEDIA", kMedia),
};
constexpr auto kAgent = Record<AgentConfig>(kAgentAttributes, kAgentChildren);

constexpr AttributeRule kAgentInfoAttributes[] = {
    Attribute<&AgentInfo::Name>("name"), Attribute<&AgentInfo::Action>("action"),
    Attribute<&AgentInfo::Port>("port"), Attribute<&AgentInfo::VoicePort>("voiceport"),
    Attribute<&AgentInfo::IP>("ip"),
};
constexpr auto kAgentInfo = Record<AgentInfo>(kAgentInfoAttributes, {});

constexpr AttributeRule kServerAttributes[] = {
    Attribute<&MyAddr::ServerPort>("port"),
    Attribute<&MyAddr::BasePort>("baseport"),
    Attribute<&MyAddr::PortRange>("range"),
};
constexpr auto kServer = Record<MyAddr>(kServerAttributes, {}, Text<&MyAddr::ServerIP>());

constexpr ChildRule kVoiceAgentChildren[] = {
    Repeated<&VoiceAgentConfig::AgentInfo>("AGENT", kAgentInfo),
    Child<&VoiceAgentConfig::MyAddr>("SERVER", kServer),
};
constexpr auto kVoiceAgent = Record<VoiceAgentConfig>({}, kVoiceAgentChildren);

constexpr ChildRule kPbxChildren[] = {
    Value<&PbxConfig::PbxIp>("IP"),
    Value<&PbxConfig::PbxPort>("PORT"),
};
constexpr auto kPbx = Record<PbxConfig>({}, kPbxChildren);

constexpr AttributeRule kTeskovAttributes[] = {
    Attribute<&TeskConfig::Version>("version"),
};
constexpr ChildRule kTeskovChildren[] = {
    Child<&TeskConfig::InfoConfig>("INFO", kInfo),
    Child<&TeskConfig::LogConfig>("LOG", kLog),
    Child<&TeskConfig::CommandConfig>("COMMAND", kCommand),
    Child<&TeskConfig::CallEventConfig>("CALLEVENT", kCallEvent),
    Child<&TeskConfig::SIPConfig>("SIP", kSip),
    Repeated<&TeskConfig::AgentConfig>("AGENT", kAgent),
    Child<&TeskConfig::VoiceAgentConfig>("VOICEAGENT", kVoiceAgent),
    Child<&TeskConfig::PbxConfig>("PBX", kPbx),
    Value<&TeskConfig::HomeDir>("HomeDir"),
};
constexpr auto kTeskov = Record<TeskConfig>(kTeskovAttributes, kTeskovChildren);

constexpr std::string_view kRootName = "TESKOV";

// The failure `kind` with `cause` attached (none when null).
TeskError* Failure(TeskError* kind, ErrorValue cause) {
  kind->SetError(std::move(cause));
  return kind;
}

TeskError* Failure(TeskError* kind, std::string_view step, const std::string& path, int error) {
  return Failure(kind, MakePathError(step, path, error));
}

// Fills in what the document does not decide: an absolute log directory,
// the default deletion period and the log section's home directory. The
// home directory is used exactly as given, so one ending in '/' yields "//".
void CompleteLogSection(LogConfig& log, const std::string& homeDir) {
  if (log.Path.empty() || log.Path.front() != '/') {
    log.Path = fmt::format("{}/{}", homeDir, log.Path);
  }
  if (log.DelConfig.DelDay == 0) log.DelConfig.DelDay = 90;
  if (log.DelConfig.DelHour == 0) log.DelConfig.DelHour = 2;
  log.HomeDir = homeDir;
}

// The first call's error, handed out again by every later call.
TeskError* gFirstError = nullptr;

}  // namespace

ErrorValue DecodeConfig(std::string_view document, TeskConfig& config) {
  return xmldecode::Decode(document, kRootName, kTeskov, config, config.XMLName,
                           EntryCapacityHint(document));
}

namespace {

constexpr std::string_view kEntryTag = "<AGENT";
constexpr std::size_t kBytesPerHintedEntry = 64;

std::size_t CountEntryTags(std::string_view text) {
  std::size_t count = 0;
  for (auto at = text.find(kEntryTag); at != std::string_view::npos;
       at = text.find(kEntryTag, at + kEntryTag.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::size_t EntryCapacityHint(std::string_view document) {
  return std::min(CountEntryTags(document), document.size() / kBytesPerHintedEntry);
}

namespace {

// The steps of a load whose failure has one kind and one verb: a memory
// failure during a step is reported as that step's failure.
struct Step {
  TeskError* kind;
  std::string_view verb;
};

// Opens `path` for reading without ever waiting (a FIFO or a device is opened
// without waiting for a peer and then refused by its type), through a walk
// that judges every step when only root and this user may decide it.
sysio::Result<sysio::Opened> OpenConfigFile(const std::string& path, ConfigTrust trust) {
  if (trust == ConfigTrust::kAnyWriter) return sysio::OpenAndStat(path.c_str(), O_RDONLY);
  sysio::Result<sysio::Walked> walked = sysio::WalkPath(path, {O_RDONLY, std::nullopt, true});
  if (!walked) return walked.error();
  sysio::Opened opened;
  opened.fd = std::move(walked->fd);
  opened.status = walked->status;
  return opened;
}

std::pair<std::unique_ptr<TeskConfig>, TeskError*> LoadConfigSteps(const std::string& path,
                                                                   const std::string& homeDir,
                                                                   ConfigTrust trust, Step& step) {
  step = {TESKERRCONFOpenFile, "open"};
  sysio::Result<sysio::Opened> file = OpenConfigFile(path, trust);
  if (!file) {
    return {nullptr, Failure(TESKERRCONFOpenFile,
                             MakeError(fmt::format("open {}: {}", path, file.error().Text())))};
  }
  const sysio::Opened& opened = *file;
  const mode_t type = opened.status.st_mode & S_IFMT;
  if (type != S_IFREG && type != S_IFDIR) {  // a directory fails at the read, as always
    return {nullptr, Failure(TESKERRCONFOpenFile,
                             MakeError(fmt::format("open {}: not a regular file", path)))};
  }
  // Decided on the size of the file that was opened, before any memory is
  // taken for it; the read below never asks for more than this size.
  if (opened.status.st_size > kMaxConfigBytes) {
    return {nullptr, Failure(TESKERRCONFOpenFile,
                             MakeError(fmt::format("open {}: file too large (limit {} MiB)", path,
                                                   kMaxConfigBytes >> 20)))};
  }

  // The file is read straight into the parser's own buffer, so that it is
  // held in memory once, and decoded from there in one pass.
  step = {TESKERRCONFFileNotFound, "read"};
  const std::size_t size = static_cast<std::size_t>(opened.status.st_size);
  auto config = std::make_unique<TeskConfig>();
  xmldecode::DocumentDecoder decoder(kRootName, kTeskov.element, config.get(), config->XMLName);
  char* const buffer = decoder.Buffer(std::max<std::size_t>(size, 1));  // room for the read of 0
  const sysio::ReadTotals read = sysio::ReadUpTo(opened.fd.get(), buffer, size);
  if (read.error != 0) return {nullptr, Failure(TESKERRCONFFileNotFound, "read", path, read.error)};
  if (read.bytes == 0) {  // opened, yet nothing in it: no cause to give
    return {nullptr, Failure(TESKERRCONFFileNotFound, nullptr)};
  }

  step = {TESKERRCONFUnmarshal, "decode"};
  config->HomeDir = homeDir;
  decoder.ParseBuffer(read.bytes, EntryCapacityHint({buffer, read.bytes}));
  if (ErrorValue fault = decoder.Result(); fault != nullptr) {
    return {nullptr, Failure(TESKERRCONFUnmarshal, std::move(fault))};
  }
  CompleteLogSection(config->LogConfig, homeDir);
  return {std::move(config), nullptr};
}

}  // namespace

std::pair<std::unique_ptr<TeskConfig>, TeskError*> LoadConfig(const std::string& path,
                                                              const std::string& homeDir,
                                                              ConfigTrust trust) noexcept {
  Step step{TESKERRCONFOpenFile, "open"};
  try {
    return LoadConfigSteps(path, homeDir, trust, step);
  } catch (const std::bad_alloc&) {
    // Whatever the failed step held is released by now, so the cause can
    // normally still be built; when not even that succeeds, the error goes
    // out without a cause rather than not at all.
    try {
      return {nullptr, Failure(step.kind, step.verb, path, ENOMEM)};
    } catch (const std::bad_alloc&) {
      return {nullptr, Failure(step.kind, nullptr)};
    }
  }
}

std::pair<TeskConfig*, TeskError*> OpenConfig(const std::string& ConfigFileName,
                                              const std::string& homeDir, ConfigTrust trust) {
  std::call_once(onceConfig, [&] {
    auto [config, error] = LoadConfig(ConfigFileName, homeDir, trust);
    gTeskConfig = config.release();  // lives until the process ends
    gFirstError = error;
  });
  return {gTeskConfig, gFirstError};
}

std::string TeskConfig::ShowConfig() const {
  return xmldecode::ShowRecord(kRootName, kTeskov.element, this);
}

std::string WriteConfig(const TeskConfig& config) {
  return xmldecode::WriteDocument(kRootName, kTeskov.element, &config);
}

}  // namespace tesk
