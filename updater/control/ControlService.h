/*
 * Declares the gRPC service for the UpdaterControl interface, whose eight overrides answer the
 * control procedures on behalf of an IControlTarget. Every procedure except SetUpdaterSettings
 * takes an Empty request. StartUpdate and CancelUpdate also answer with Empty, and the other
 * procedures fill a generated reply message. The target is bound once at construction and cannot
 * be changed afterwards, so it must outlive this object. All calls on one instance share the
 * counting semaphore member.
 */
#pragma once
// The eight procedures of the control interface, served from the service
// object. At most ten calls run at once; further calls wait their turn.
#include <semaphore>

#include "rpc/updater_control.grpc.pb.h"
#include "updater/context/ControlTarget.h"

namespace PalderSoftware {

class IControlTarget;

class CControlService final : public vexgard::rpc::UpdaterControl::Service {
 public:
  // Only a reference is stored. The target is neither copied nor owned, and the caller keeps it
  // alive.
  explicit CControlService(IControlTarget& service) : m_service(service) {}

  grpc::Status GetSophosVersionInfo(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                    vexgard::rpc::GetSophosVersionInfoReply* reply) override;
  grpc::Status GetSophosIDEDetails(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                   vexgard::rpc::GetSophosIDEDetailsReply* reply) override;
  grpc::Status StartUpdate(grpc::ServerContext*, const vexgard::rpc::Empty*, vexgard::rpc::Empty*) override;
  grpc::Status CancelUpdate(grpc::ServerContext*, const vexgard::rpc::Empty*, vexgard::rpc::Empty*) override;
  grpc::Status GetUpdaterStatus(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                vexgard::rpc::GetUpdaterStatusReply* reply) override;
  grpc::Status GetUpdaterLogEntries(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                    vexgard::rpc::GetUpdaterLogEntriesReply* reply) override;
  grpc::Status GetUpdaterSettings(grpc::ServerContext*, const vexgard::rpc::Empty*,
                                  vexgard::rpc::GetUpdaterSettingsReply* reply) override;
  grpc::Status SetUpdaterSettings(grpc::ServerContext*, const vexgard::rpc::SetUpdaterSettingsRequest* request,
                                  vexgard::rpc::SetUpdaterSettingsReply* reply) override;

 private:
  IControlTarget& m_service;
  // Starts with all ten permits free. The template argument 10 is also the highest count the
  // semaphore may hold, so releasing more permits than were acquired is undefined behaviour.
  std::counting_semaphore<10> m_calls{10};
};

}  // namespace PalderSoftware
