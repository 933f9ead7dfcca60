// teskerrordef: the installation-wide error numbering and its predefined errors.
//
// Codes are grouped by module in blocks counted up from a base
// (TESK_ERROR_CONFIG, TESK_ERROR_NET, ...). Each predefined error is a
// process-wide pointer to a TeskError, built once before main in the order
// below and never reassigned; only the cause inside a record changes, through
// SetError. Most groups serve the telephony service that shares this catalogue.
#pragma once

#include <cstdint>

#include "teskerror/teskerror.h"

namespace tesk {

// Common group.
inline constexpr std::int64_t TESK_ERROR_COMMON = 0;
inline constexpr std::int64_t TESKOK = 0;
inline constexpr std::int64_t TESKFALSE = 1;
inline constexpr std::int64_t TESK_ERROR_NOTFOUND_HOME = 2;
inline constexpr std::int64_t TESK_ERROR_INVALID_PARAM = 3;
inline constexpr std::int64_t TESK_ERROR_FILE_OPEN = 4;
inline constexpr std::int64_t TESK_ERROR_MAKE_DIR = 5;
inline constexpr std::int64_t TESK_ERROR_STRING_CONV = 6;
inline constexpr std::int64_t TESK_ERROR_DAEMONIZE = 7;
inline constexpr std::int64_t TESK_ERROR_UNKNOWN = 8;

// Module bases.
inline constexpr std::int64_t TESK_ERROR_CONFIG = 1000;
inline constexpr std::int64_t TESK_ERROR_SVC = 2000;
inline constexpr std::int64_t TESK_ERROR_UTIL = 2500;
inline constexpr std::int64_t TESK_ERROR_SIP_PROCESSOR = 3000;
inline constexpr std::int64_t TESK_ERROR_NET = 4000;
inline constexpr std::int64_t TESK_ERROR_RECORDDATA = 4500;
inline constexpr std::int64_t TESK_ERROR_SIP_PARSER = 5000;
inline constexpr std::int64_t TESK_ERROR_SDP_PARSER = 5500;
inline constexpr std::int64_t TESK_ERROR_RTP_PARSER = 6000;
inline constexpr std::int64_t TESK_ERROR_DTMF = 6500;
inline constexpr std::int64_t TESK_ERROR_CONV = 7000;
inline constexpr std::int64_t TESK_ERROR_SESS = 8000;
inline constexpr std::int64_t TESK_ERROR_EVENT = 9000;

// Module codes. The SIP and SDP parser errors carry their group's base itself.
inline constexpr std::int64_t TESK_ERROR_CONFIG_FILE_NOTFOUND = 1000;
inline constexpr std::int64_t TESK_ERROR_CONFIG_OPEN_FILE = 1001;
inline constexpr std::int64_t TESK_ERROR_CONFIG_UNMARSHAL = 1002;
inline constexpr std::int64_t TESK_ERROR_SVC_WRONG_TIME = 2000;
inline constexpr std::int64_t TESK_ERROR_SVC_NOT_INIT = 2001;
inline constexpr std::int64_t TESK_ERROR_UTIL_DISK_FULL = 2500;
inline constexpr std::int64_t TESK_ERROR_NET_RESOLVEADDR = 4000;
inline constexpr std::int64_t TESK_ERROR_NET_LISTEN = 4001;
inline constexpr std::int64_t TESK_ERROR_NET_CONNECT = 4002;
inline constexpr std::int64_t TESK_ERROR_NET_NOT_CONNECTED = 4003;
inline constexpr std::int64_t TESK_ERROR_NET_CLOSE = 4004;
inline constexpr std::int64_t TESK_ERROR_NET_WRITE = 4005;
inline constexpr std::int64_t TESK_ERROR_NET_READ = 4006;
inline constexpr std::int64_t TESK_ERROR_NET_ACCEPT = 4007;
inline constexpr std::int64_t TESK_ERROR_NET_NOT_FOUND_IF = 4008;
inline constexpr std::int64_t TESK_ERROR_NET_GET_ADDR = 4009;
inline constexpr std::int64_t TESK_ERROR_RECORDDATA_CALLSIGNAL_PARSING = 4500;
inline constexpr std::int64_t TESK_ERROR_RTP_NO = 6000;
inline constexpr std::int64_t TESK_ERROR_DTMF_OK = 6500;
inline constexpr std::int64_t TESK_ERROR_DTMF_CONT = 6501;
inline constexpr std::int64_t TESK_ERROR_DTMF_FAIL = 6502;
inline constexpr std::int64_t TESK_ERROR_CONV_NOT_SUPPORTED_CODEC = 7000;
inline constexpr std::int64_t TESK_ERROR_CONV_DECODE = 7001;
inline constexpr std::int64_t TESK_ERROR_CONV_ENCODE = 7002;
inline constexpr std::int64_t TESK_ERROR_SESS_NOT_FOUND_SESSION = 8000;
inline constexpr std::int64_t TESK_ERROR_SESS_SESSION_MAX_IDLE = 8001;
inline constexpr std::int64_t TESK_ERROR_EVT_ALLOC = 9000;
inline constexpr std::int64_t TESK_ERROR_EVT_REMOVE = 9001;
inline constexpr std::int64_t TESK_ERROR_EVT_POST = 9002;
inline constexpr std::int64_t TESK_ERROR_EVT_NOT_INITIALIZE = 9003;
inline constexpr std::int64_t TESK_ERROR_EVT_UNKNOWN = 9004;

// Predefined common errors. TESKERRMakeDir shares the message of TESKERRFileOpen;
// only the codes (5 and 4) tell them apart.
extern TeskError* const TESKERRTest;
extern TeskError* const TESKERRNotFoundHome;
extern TeskError* const TESKERRInvalidParam;
extern TeskError* const TESKERRFileOpen;
extern TeskError* const TESKERRMakeDir;
extern TeskError* const TESKERRStrConv;
extern TeskError* const TESKERRDeamonize;  // [sic]: kept, as callers spell it
extern TeskError* const TESKERRUnkown;     // [sic]: kept, as callers spell it

// Predefined module errors.
extern TeskError* const TESKERRCONFFileNotFound;
extern TeskError* const TESKERRCONFOpenFile;
extern TeskError* const TESKERRCONFUnmarshal;
extern TeskError* const TESKERRSVCTime;
extern TeskError* const TESKERRSVCInit;
extern TeskError* const TESKERRUTILDiskFull;
extern TeskError* const TESKERRNETResolveAddrError;
extern TeskError* const TESKERRNETListenError;
extern TeskError* const TESKERRNETConnectError;
extern TeskError* const TESKERRNETNotConnectError;
extern TeskError* const TESKERRNETCloseError;
extern TeskError* const TESKERRNETWriteError;
extern TeskError* const TESKERRNETReadError;
extern TeskError* const TESKERRNETAcceptError;
extern TeskError* const TESKERRNETNotFoundIF;
extern TeskError* const TESKERRNETGetAddr;
extern TeskError* const TESKERRRECORDDATAParsing;
extern TeskError* const TESKERRSIPHeader;
extern TeskError* const TESKERRINVITERequired;
extern TeskError* const TESKERR200OKRequired;
extern TeskError* const TESKERRSDPParser;
extern TeskError* const TESKERRNotFoundSdpMedia;
extern TeskError* const TESKERRSDPAudiotagPortValue;
extern TeskError* const TESKERRRTPNo;
extern TeskError* const TESKERRDTMFOK;
extern TeskError* const TESKERRDTMFCont;
extern TeskError* const TESKERRDTMFFail;
extern TeskError* const TESKERRCONVNotSupportedCodec;
extern TeskError* const TESKERRCONVDecodeFail;
extern TeskError* const TESKERRCONVEncodeFail;
extern TeskError* const TESKERRSESSNotFoundSession;
extern TeskError* const TESKERRSESSMaxSessionIdle;
extern TeskError* const TESKERREVTAlloc;
extern TeskError* const TESKERREVTRemove;
extern TeskError* const TESKERREVTPost;
extern TeskError* const TESKERREVTNotInit;
extern TeskError* const TESKERREVTUnkown;  // [sic]: kept, as callers spell it

}  // namespace tesk
