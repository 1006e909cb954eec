// The member tables of the nine scripting interfaces, in slot order (after
// IDispatch's own methods), with the DISPIDs and parameter names of the
// type library.
#ifndef TESSMOOR_APP_SCRIPT_INTERFACE_TABLES_H
#define TESSMOOR_APP_SCRIPT_INTERFACE_TABLES_H

#include "velk/automation/member_table.h"

namespace tessmoor::script {

extern const velk::InterfaceSpec kIVELKDeviceEnum;
extern const velk::InterfaceSpec kIVELKDevice;
extern const velk::InterfaceSpec kIVELKCertificate;
extern const velk::InterfaceSpec kIVELKEnvelopedData;
extern const velk::InterfaceSpec kIVELKSignedData;
extern const velk::InterfaceSpec kIVELKStreamFactory;
extern const velk::InterfaceSpec kIVELKVersion;
extern const velk::InterfaceSpec kIVELKTimestamp;
extern const velk::InterfaceSpec kIVELKCertificateEnum;

}  // namespace tessmoor::script

#endif
