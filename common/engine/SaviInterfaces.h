#pragma once
// The anti-virus engine's binary contract. The engine library (savi.so in an
// engine folder) exports DllGetClassObject; its class factory creates the
// engine object, whose operations every client calls by their position in the
// virtual table. Each interface below lists its positions; 0 to 2 are always
// those of IUnknown. Positions without a name are reserved and answer
// E_NOTIMPL. The interfaces are pure (no virtual destructor), so a position is
// exactly the declaration order. Texts are wchar_t, NUL-terminated. Buffer
// lengths count wchar_t units including the terminator; returned lengths
// count them without it.
//
// The engine, its virus-data (IDE) file format, its configuration values and
// its own result codes are described in docs/ENGINE.md.
#include "common/platform/Com.h"

// A calendar date and time, fields in this order. The engine gives virus-data
// dates as calendar values, to be read as local time; a year before 1900
// means "no date" (the engine answers 1601-01-01 then).
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// ---- Identifiers -----------------------------------------------------------

// The engine class and its interface.
constexpr CLSID CLSID_SaviEngine = {0x91C4C540, 0x9FDD, 0x11D2, {0xAF, 0xAA, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};
constexpr IID IID_ISaviEngine = {0xFF4E3EAA, 0x9380, 0x4A82, {0x82, 0x85, 0x2F, 0x17, 0xF2, 0xDA, 0x8C, 0xFA}};
// The notification callback a client registers (ISweepNotify).
constexpr IID IID_ISweepNotify = {0x03A2FCC0, 0xA0A8, 0x11D2, {0xAF, 0xAC, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};
// The list of results a sweep or disinfection can hand out (ISweepResultList).
constexpr IID IID_ISweepResultList = {0x03A2FCC2, 0xA0A8, 0x11D2, {0xAF, 0xAC, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};
// The list of virus-data files the version query can hand out (IDataFileList).
constexpr IID IID_IDataFileList = {0x03A2FCC3, 0xA0A8, 0x11D2, {0xAF, 0xAC, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};
// The mail scan context, reached by QueryInterface on the engine.
constexpr IID IID_IMailScanContext = {0x71A308EC, 0xD1D2, 0x4262, {0x8B, 0x79, 0xAA, 0x78, 0x04, 0x95, 0x96, 0xA4}};
// The sandbox notification a client registers (ISandboxNotify).
constexpr IID IID_ISandboxNotify = {0x5F4CFFAF, 0x2FA9, 0x49C6, {0x91, 0x47, 0x03, 0x42, 0x8E, 0x23, 0xDA, 0x8B}};
// Objects inside the lists and notifications; this engine's own identifiers.
constexpr IID IID_ISweepResult = {0x6B0E51D1, 0x3C4A, 0x4F0B, {0x9E, 0x21, 0x57, 0x7A, 0x1D, 0x40, 0x8C, 0x01}};
constexpr IID IID_ISweepError = {0x6B0E51D2, 0x3C4A, 0x4F0B, {0x9E, 0x21, 0x57, 0x7A, 0x1D, 0x40, 0x8C, 0x01}};
constexpr IID IID_IDataFileInfo = {0x6B0E51D3, 0x3C4A, 0x4F0B, {0x9E, 0x21, 0x57, 0x7A, 0x1D, 0x40, 0x8C, 0x01}};

// ---- Result codes ----------------------------------------------------------
// Any negative code is a failure.

// Initialisation: initialised, but the newest virus data is more than 90 days old.
constexpr HRESULT SAVI_S_DATA_OLD = MakeHResult(0x2004021E);
// Sweep: a virus was found (the virus-found notification has named it).
constexpr HRESULT SAVI_S_VIRUS_FOUND = MakeHResult(0x20040203);
// Replies of a notification callback: to file-found, and to virus-found and error-found.
constexpr HRESULT SAVI_S_NOTIFY_CONTINUE = MakeHResult(0x20040217);
constexpr HRESULT SAVI_S_NOTIFY_ACKNOWLEDGED = MakeHResult(0x20040219);

// Error notifications (and the sweep's answer when nothing worse happened).
constexpr HRESULT SAVI_E_CANNOT_OPEN = MakeHResult(0xA0040210);
constexpr HRESULT SAVI_E_ENCRYPTED = MakeHResult(0xA0040212);
constexpr HRESULT SAVI_E_CORRUPT = MakeHResult(0xA004021A);
constexpr HRESULT SAVI_E_ZIP_MULTIPART_OR_CORRUPT = MakeHResult(0xA0040225);
// Sweep or disinfect: the virus data changed; terminate and initialise again.
constexpr HRESULT SAVI_E_REINITIALISE = MakeHResult(0xA0040223);

// This engine's own failures.
constexpr HRESULT SAVI_E_NOT_INITIALISED = MakeHResult(0xA0040201);
constexpr HRESULT SAVI_E_ALREADY_INITIALISED = MakeHResult(0xA0040202);
constexpr HRESULT SAVI_E_UNKNOWN_OPTION = MakeHResult(0xA0040204);
constexpr HRESULT SAVI_E_BAD_OPTION_VALUE = MakeHResult(0xA0040205);
constexpr HRESULT SAVI_E_BUFFER_TOO_SMALL = MakeHResult(0xA0040206);
constexpr HRESULT SAVI_E_DATA_NOT_LOADED = MakeHResult(0xA0040207);
constexpr HRESULT SAVI_E_MONIKER_STATE_INVALID = MakeHResult(0xA0040208);
constexpr HRESULT SAVI_E_NOT_DISINFECTABLE = MakeHResult(0xA0040209);
constexpr HRESULT SAVI_E_SCAN_FAILED = MakeHResult(0xA004020A);
constexpr HRESULT SAVI_E_BAD_MONIKER = MakeHResult(0xA004020B);
// A sweep stopped short of the whole content at one of the scan limits.
constexpr HRESULT SAVI_E_SCAN_LIMITS = MakeHResult(0xA004020C);

// ---- Configuration ---------------------------------------------------------
// Type codes of positions 12 and 13; values always travel as wide text.
constexpr DWORD SAVI_TYPE_NUMBER = 2;   // decimal, 0 to 4294967295
constexpr DWORD SAVI_TYPE_BOOLEAN = 3;  // "0" or "1"
constexpr DWORD SAVI_TYPE_TEXT = 10;

// Virus-data file types and states, as the data-file list reports them.
constexpr DWORD SAVI_DATA_TYPE_IDE = 0;
constexpr DWORD SAVI_DATA_TYPE_UPD = 1;
constexpr DWORD SAVI_DATA_TYPE_VDL = 2;
constexpr DWORD SAVI_DATA_TYPE_MAIN = 3;
constexpr DWORD SAVI_DATA_TYPE_UNKNOWN = 0xFFFFFFFF;
constexpr DWORD SAVI_DATA_STATE_SUCCESS = 0;
constexpr DWORD SAVI_DATA_STATE_FAILED = 1;
constexpr DWORD SAVI_DATA_STATE_OLD = 2;
constexpr DWORD SAVI_DATA_STATE_INVALID_FORMAT = 3;

// ---- Interfaces ------------------------------------------------------------

// One detection: position 3 file name, 5 detection name, 6 description.
// Text getters: (buffer length, buffer, out length); a buffer too small
// answers SAVI_E_BUFFER_TOO_SMALL with the length needed.
struct ISweepResult : IUnknown {
  virtual HRESULT GetFileName(DWORD bufferLength, wchar_t* buffer, DWORD* length) = 0;  // 3
  virtual HRESULT Reserved4() = 0;                                                       // 4
  virtual HRESULT GetVirusName(DWORD bufferLength, wchar_t* buffer, DWORD* length) = 0;  // 5
  virtual HRESULT GetDescription(DWORD bufferLength, wchar_t* buffer, DWORD* length) = 0;  // 6
};

// One error met during a sweep: position 3 file name, 4 the error code, 5 its text.
struct ISweepError : IUnknown {
  virtual HRESULT GetFileName(DWORD bufferLength, wchar_t* buffer, DWORD* length) = 0;     // 3
  virtual HRESULT GetErrorCode(HRESULT* code) = 0;                                          // 4
  virtual HRESULT GetDescription(DWORD bufferLength, wchar_t* buffer, DWORD* length) = 0;  // 5
};

// One virus-data file: position 3 name (the file name, without folder),
// 4 type code, 5 state code, 6 release date.
struct IDataFileInfo : IUnknown {
  virtual HRESULT GetName(DWORD bufferLength, wchar_t* buffer, DWORD* length) = 0;  // 3
  virtual HRESULT GetType(DWORD* type) = 0;                                          // 4
  virtual HRESULT GetState(DWORD* state) = 0;                                        // 5
  virtual HRESULT GetDate(SYSTEMTIME* date) = 0;                                     // 6
};

// Enumerators. Position 3 Next(count, items, out fetched or null) answers 0
// when it delivered count items and 1 (S_FALSE) when fewer; each item comes
// with one reference for the caller. 4 Skip, 5 Reset, 6 Clone.
struct IDataFileList : IUnknown {
  virtual HRESULT Next(ULONG count, IDataFileInfo** items, ULONG* fetched) = 0;  // 3
  virtual HRESULT Skip(ULONG count) = 0;                                          // 4
  virtual HRESULT Reset() = 0;                                                    // 5
  virtual HRESULT Clone(IDataFileList** copy) = 0;                                // 6
};

struct ISweepResultList : IUnknown {
  virtual HRESULT Next(ULONG count, ISweepResult** items, ULONG* fetched) = 0;  // 3
  virtual HRESULT Skip(ULONG count) = 0;                                         // 4
  virtual HRESULT Reset() = 0;                                                   // 5
  virtual HRESULT Clone(ISweepResultList** copy) = 0;                            // 6
};

// The client's callback, called on the sweeping thread inside a sweep:
// 3 a file is about to be swept (reply SAVI_S_NOTIFY_CONTINUE), 4 a virus was
// found, 5 an error was met (reply SAVI_S_NOTIFY_ACKNOWLEDGED to both). The
// second argument names the interface of the third: IID_ISweepResult for 3
// and 4, IID_ISweepError for 5. The engine goes on whatever the reply.
struct ISweepNotify : IUnknown {
  virtual HRESULT OnFileFound(void* token, REFIID iid, ISweepResult* result) = 0;  // 3
  virtual HRESULT OnVirusFound(void* token, REFIID iid, ISweepResult* result) = 0;  // 4
  virtual HRESULT OnErrorFound(void* token, REFIID iid, ISweepError* error) = 0;    // 5
};

// The client's sandbox sink: 3 the engine reports a file it would submit to
// the cloud sandbox, with the file's path and a one-line report.
struct ISandboxNotify : IUnknown {
  virtual HRESULT OnSandboxSubmission(void* token, const wchar_t* fileName, const wchar_t* report) = 0;  // 3
};

// The mail scan context: 6 sets a string property of the scan context.
struct IMailScanContext : IUnknown {
  virtual HRESULT Reserved3() = 0;                                                    // 3
  virtual HRESULT Reserved4() = 0;                                                    // 4
  virtual HRESULT Reserved5() = 0;                                                    // 5
  virtual HRESULT SetStringProperty(const wchar_t* name, const wchar_t* value) = 0;  // 6
};

// The engine.
struct ISaviEngine : IUnknown {
  virtual HRESULT Reserved3() = 0;  // 3
  // 4: initialises the engine for a client that holds the moniker exclusively.
  virtual HRESULT InitialiseWithMoniker(const wchar_t* moniker) = 0;
  // 5: registers (or, with a null callback, removes) the callback of an
  // interface id: IID_ISweepNotify or IID_ISandboxNotify. The engine asks the
  // callback for that interface with QueryInterface and holds the reference
  // until the callback is replaced or the engine terminated. The token is
  // handed back in every call.
  virtual HRESULT RegisterNotification(REFIID iid, IUnknown* callback, void* token) = 0;
  // 6: the engine version (high 16 bits major, low 16 bits minor), the virus
  // data's version text, its release date, the number of signatures loaded,
  // an extended version (the engine's build number) and, when dataFiles is
  // not null, the list of virus-data files (listIid IID_IDataFileList). Any
  // out argument may be null.
  virtual HRESULT GetVirusEngineVersion(DWORD* version, wchar_t* dataVersion, DWORD dataVersionLength,
                                        SYSTEMTIME* releaseDate, DWORD* threatCount, DWORD* extendedVersion,
                                        REFIID listIid, void** dataFiles) = 0;
  // 7: ends the initialisation; releases callbacks and the virus data.
  virtual HRESULT Terminate() = 0;
  // 8: loads the virus data from "VirusDataDir" now rather than at first use.
  virtual HRESULT LoadVirusData() = 0;
  virtual HRESULT Reserved9() = 0;   // 9
  virtual HRESULT Reserved10() = 0;  // 10
  virtual HRESULT Reserved11() = 0;  // 11
  // 12, 13: configuration values by name and type code.
  virtual HRESULT SetConfigValue(const wchar_t* name, DWORD type, const wchar_t* value) = 0;
  virtual HRESULT GetConfigValue(const wchar_t* name, DWORD type, DWORD bufferLength, wchar_t* buffer,
                                 DWORD* valueLength) = 0;
  // 14: sweeps a file. Answers 0 (clean), SAVI_S_VIRUS_FOUND, one of the
  // error-notification codes, SAVI_E_REINITIALISE or another failure. When
  // results is not null (listIid IID_ISweepResultList) it receives the
  // detections.
  virtual HRESULT SweepFile(const wchar_t* path, REFIID listIid, void** results) = 0;
  // 15: disinfects a file in place: 0 when the file is clean afterwards,
  // SAVI_E_NOT_DISINFECTABLE when the infection cannot be removed.
  virtual HRESULT DisinfectFile(const wchar_t* path, REFIID listIid, void** results) = 0;
};
