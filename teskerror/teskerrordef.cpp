/*
 * Builds the predefined error records, each from a message and a code of the catalogue, and binds
 * them to constant pointers that the whole process shares. Callers compare or report through these
 * pointers and attach causes with SetError; message and code stay as given here. The order between
 * translation units is not fixed, so another file's dynamic initialiser that uses one of these
 * pointers may still find it null.
 */
#include "teskerror/teskerrordef.h"

namespace tesk {

// Dynamic initialisation inside one translation unit follows the order of
// definition, so the records are built in catalogue order before main.

TeskError* const TESKERRTest = NewTeskError("This Is Error Test", TESKOK);
// Until SetError replaces it, a record's cause is its own message, so this one reports "Code: 2,
// Message: Not found HOME Directory, Error: Not found HOME Directory".
TeskError* const TESKERRNotFoundHome =
    NewTeskError("Not found HOME Directory", TESK_ERROR_NOTFOUND_HOME);
TeskError* const TESKERRInvalidParam = NewTeskError("Invalid Parameter", TESK_ERROR_INVALID_PARAM);
// Threads that fail at the same time share this one record: the later SetError wins, and GetError
// may then return the other thread's cause. SetErrorAndPrint still prints the cause its caller
// passed.
TeskError* const TESKERRFileOpen = NewTeskError("File Open Error", TESK_ERROR_FILE_OPEN);
TeskError* const TESKERRMakeDir = NewTeskError("File Open Error", TESK_ERROR_MAKE_DIR);
TeskError* const TESKERRStrConv = NewTeskError("Atoi Error", TESK_ERROR_STRING_CONV);
TeskError* const TESKERRDeamonize = NewTeskError("Process Deamonize Error", TESK_ERROR_DAEMONIZE);
TeskError* const TESKERRUnkown = NewTeskError("Unknown Error", TESK_ERROR_UNKNOWN);

// The trailing space belongs to the message: reports show it before the comma, and Equal compares
// it.
TeskError* const TESKERRCONFFileNotFound =
    NewTeskError("teskconfig: Not Found The Config File ", TESK_ERROR_CONFIG_FILE_NOTFOUND);
TeskError* const TESKERRCONFOpenFile =
    NewTeskError("teskconfig: Configuration File Open Error", TESK_ERROR_CONFIG_OPEN_FILE);
TeskError* const TESKERRCONFUnmarshal =
    NewTeskError("teskconfig: Config File Unmarshal Error", TESK_ERROR_CONFIG_UNMARSHAL);
TeskError* const TESKERRSVCTime =
    NewTeskError("teskservice: Wrong time", TESK_ERROR_SVC_WRONG_TIME);
// The text starts with "teskapp" but the code, 2001, lies in the TESK_ERROR_SVC block, so the
// prefix does not always name the code's group.
TeskError* const TESKERRSVCInit =
    NewTeskError("teskapp: Not init service", TESK_ERROR_SVC_NOT_INIT);
TeskError* const TESKERRUTILDiskFull =
    NewTeskError("teskutil: Disk Full", TESK_ERROR_UTIL_DISK_FULL);
// The ten tesknet records follow the order of their codes, 4000 to 4009.
TeskError* const TESKERRNETResolveAddrError =
    NewTeskError("tesknet: Resolve Address Error", TESK_ERROR_NET_RESOLVEADDR);
TeskError* const TESKERRNETListenError =
    NewTeskError("tesknet: Listen Error", TESK_ERROR_NET_LISTEN);
TeskError* const TESKERRNETConnectError =
    NewTeskError("tesknet: Connect Error", TESK_ERROR_NET_CONNECT);
TeskError* const TESKERRNETNotConnectError =
    NewTeskError("tesknet: Connection is not completed yet", TESK_ERROR_NET_NOT_CONNECTED);
TeskError* const TESKERRNETCloseError = NewTeskError("tesknet: Close Error", TESK_ERROR_NET_CLOSE);
TeskError* const TESKERRNETWriteError = NewTeskError("tesknet: Write Error", TESK_ERROR_NET_WRITE);
TeskError* const TESKERRNETReadError = NewTeskError("tesknet: Read Error", TESK_ERROR_NET_READ);
TeskError* const TESKERRNETAcceptError =
    NewTeskError("tesknet: Accept Error", TESK_ERROR_NET_ACCEPT);
TeskError* const TESKERRNETNotFoundIF =
    NewTeskError("tesknet: Not Found Interface", TESK_ERROR_NET_NOT_FOUND_IF);
TeskError* const TESKERRNETGetAddr =
    NewTeskError("tesknet: Could Not Get Address", TESK_ERROR_NET_GET_ADDR);
TeskError* const TESKERRRECORDDATAParsing =
    NewTeskError("recorddata: Parsing Error", TESK_ERROR_RECORDDATA_CALLSIGNAL_PARSING);
// This record and the next two all carry code 5000. GetCode cannot tell them apart; Equal can,
// because it also compares the message.
TeskError* const TESKERRSIPHeader =
    NewTeskError("tesksip: Header format Error", TESK_ERROR_SIP_PARSER);
TeskError* const TESKERRINVITERequired =
    NewTeskError("tesksip: INVITE Method required SDP", TESK_ERROR_SIP_PARSER);
TeskError* const TESKERR200OKRequired =
    NewTeskError("tesksip: 200 OK Method required SDP", TESK_ERROR_SIP_PARSER);
// As with the SIP records, three messages share one code, here 5500.
TeskError* const TESKERRSDPParser =
    NewTeskError("tesksdp: Data parser Error", TESK_ERROR_SDP_PARSER);
TeskError* const TESKERRNotFoundSdpMedia =
    NewTeskError("tesksdp: Not Found SDP Media audio tag", TESK_ERROR_SDP_PARSER);
TeskError* const TESKERRSDPAudiotagPortValue =
    NewTeskError("tesksdp: SDP Media audio tag port is not numeric", TESK_ERROR_SDP_PARSER);
TeskError* const TESKERRRTPNo =
    NewTeskError("teskrtp: This packet may not be RTP", TESK_ERROR_RTP_NO);
// Its text, like that of the next record, tells of progress rather than failure, yet the pointer
// is not null. A null check alone cannot separate these from TESKERRDTMFFail; the codes 6500, 6501
// and 6502 can.
TeskError* const TESKERRDTMFOK = NewTeskError("teskdtmf: Detected DTMF", TESK_ERROR_DTMF_OK);
TeskError* const TESKERRDTMFCont =
    NewTeskError("teskdtmf: Processing detect", TESK_ERROR_DTMF_CONT);
TeskError* const TESKERRDTMFFail =
    NewTeskError("teskdtmf: Failed detection DTMF", TESK_ERROR_DTMF_FAIL);
TeskError* const TESKERRCONVNotSupportedCodec =
    NewTeskError("teskmediaconv: Not Supported codec", TESK_ERROR_CONV_NOT_SUPPORTED_CODEC);
TeskError* const TESKERRCONVDecodeFail =
    NewTeskError("teskmediaconv: Decoding Fail", TESK_ERROR_CONV_DECODE);
TeskError* const TESKERRCONVEncodeFail =
    NewTeskError("teskmediaconv: Encoding Fail", TESK_ERROR_CONV_ENCODE);
TeskError* const TESKERRSESSNotFoundSession =
    NewTeskError("tesksessionmanager: Not Found Session", TESK_ERROR_SESS_NOT_FOUND_SESSION);
TeskError* const TESKERRSESSMaxSessionIdle = NewTeskError(
    "tesksessionmanager: Exceeded Session Max Idling Time", TESK_ERROR_SESS_SESSION_MAX_IDLE);
TeskError* const TESKERREVTAlloc =
    NewTeskError("teskevent: Event Allocation Error", TESK_ERROR_EVT_ALLOC);
TeskError* const TESKERREVTRemove =
    NewTeskError("teskevent: Event Remove Error", TESK_ERROR_EVT_REMOVE);
TeskError* const TESKERREVTPost = NewTeskError("teskevent: Event Post Error", TESK_ERROR_EVT_POST);
TeskError* const TESKERREVTNotInit =
    NewTeskError("teskevent: Event System Not Initialized", TESK_ERROR_EVT_NOT_INITIALIZE);
// Not Equal to TESKERRUnkown: the code is 9004 rather than 8, and the message differs as well.
TeskError* const TESKERREVTUnkown = NewTeskError("teskevent: Unkown Error", TESK_ERROR_EVT_UNKNOWN);

}  // namespace tesk
