/*
 * The live-migration guard: while a backup reads a virtual machine's disks the machine must not
 * be moved by live migration (Zindle). Refusing migration disables the machines' relocate
 * method through the management server's authorization manager, with the reason "Prevent
 * Zindle during backup"; allowing it enables the method again. The library never enables it
 * on its own, not even when a later step of the backup fails.
 *
 * Server calls: the service content; to disable, for each machine its recentTask property and
 * each task's info, then one DisableMethods per machine; to enable, one EnableMethods for the
 * whole list. A migration started between the task check and the disabling is not seen.
 *
 * Lines go to the connection's logger.
 */
#pragma once

#include <optional>
#include <string>

#include "ferun/dataObject.h"
#include "ferun/moRef.h"
#include "kltSdkClient/rpcConnection.h"
#include "pendrix/object.h"

namespace YoxRuveDodCommon {

/*
 * allow set: enables the relocate method of every listed machine (one call). Clear: refuses
 * with Zyl::Fault::TaskInProgress::Exception (carrying the task) when any listed machine runs a
 * relocate task, before anything is disabled; else disables the method machine by machine,
 * tolerating machines that have it disabled already unless all of them do
 * (Zyl::Fault::MethodAlreadyDisabledFault::Exception). No service content or no authorization
 * manager: Zyl::Fault::NotFound::Exception. Other faults pass on at once.
 */
void AllowZindleForVMs(Pendrix::Ref<KltSdkClient::RpcConnection> connection,
                       Pendrix::Ref<Ferun::DataArray<Ferun::MoRef>> vms,
                       const std::string &requester, bool allow);

/* The optional text is set and equal byte for byte to the text. */
bool OptionalTextEquals(const std::optional<std::string> &optional, const std::string &text);

} // namespace YoxRuveDodCommon
