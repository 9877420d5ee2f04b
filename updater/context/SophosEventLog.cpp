/*
 * Builds the service's event log by handing the base class a fixed source name and a table that
 * pairs each message id with a text template.
 */
#include "updater/context/SophosEventLog.h"

namespace PalderSoftware {

// Every template ends in CRLF and carries the caller's text in %1. Some ids pass that text through
// bare, and two different ids share the text "Invalid SMTP address.".
CSophosEventLog::CSophosEventLog()
    : CDTLEventLog(L"Palder Sophos Updater (64 bit)",
                   {
                       {0x000003E8, "%1\r\n"},
                       {0x000003E9, "Database alert reset. %1\r\n"},
                       {0x000003EA, "Service starting. %1\r\n"},
                       {0x000003EB, "Service stopping. %1\r\n"},
                       {0x40000FA0, "%1\r\n"},
                       {0x800007D0, "%1\r\n"},
                       {0x800007D1, "Duplicate message id. %1\r\n"},
                       {0x800007D2, "Invalid SMTP address. %1\r\n"},
                       {0x800007D3, "Database alert raised. %1\r\n"},
                       {0xC0000BB8, "%1\r\n"},
                       {0xC0000BB9, "Static configuration error. %1\r\n"},
                       {0xC0000BBA, "Dynamic configuration error. %1\r\n"},
                       {0xC0000BBB, "Database logging error. %1\r\n"},
                       {0xC0000BBC, "Initialization error. %1\r\n"},
                       {0xC0000BBD, "Invalid SMTP address. %1\r\n"},
                       {0xC0000BBE, "Shared event error. %1\r\n"},
                       {0xC0000BBF, "Worker error. %1\r\n"},
                       {0xC0000BC0, "File operation error. %1\r\n"},
                       {0xC0000BC1, "User groups file update error. %1\r\n"},
                       {0xC0000BC2, "Active Directory error. %1\r\n"},
                       {0xC0001388, "%1\r\n"},
                   }) {}

}  // namespace PalderSoftware
