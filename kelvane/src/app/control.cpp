// The application's side of the control server: starting it, serving control requests,
// and the target that control commands and Lua commands act on.

#include "app/app.hpp"
#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::app";
}

namespace kelvane::app {

void App::start_control_server() {
    auto server = ipc::IpcServer::create();
    // A failure is only logged: ipc_server_ stays empty, and serve_control_connections then does
    // nothing.
    if (!server) {
        KLOG_WARN("Failed to start IPC server: {}", server.error().message());
        return;
    }
    ipc_server_.emplace(std::move(*server));
}

CommandTarget App::command_target() {
    // Built fresh for each command. Its fields and lambdas refer to members of this App, so the
    // target must not outlive it.
    return CommandTarget{
        .tabs = *tab_manager_,
        .width = width_,
        .height = height_,
        .working_directory = working_directory_,
        .load_session = [this](const std::string& name) { return load_session(name); },
        .reload = [this] { return reload_config(); },
        .running = running_,
    };
}

kelvane_ipc::Response App::execute_command(const kelvane_ipc::Command& command) {
    CommandTarget target = command_target();
    return app::execute_command(target, command);
}

void App::serve_control_connections() {
    if (!ipc_server_) return;
    // Each polled request is answered in poll order, and its connection is moved into the reply.
    for (ipc::IpcRequest& request : ipc_server_->poll()) {
        kelvane_ipc::Response response = execute_command(request.command);
        ipc::IpcServer::send_response(std::move(request.connection), std::move(response));
    }
}

}  // namespace kelvane::app
