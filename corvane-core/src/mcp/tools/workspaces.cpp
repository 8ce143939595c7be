// The workspace tools.

#include "mcp/tools/workspaces.h"

#include <mutex>
#include <utility>

#include "state/app_state.h"

namespace corvane::mcp::tools::workspaces {

namespace {

WorkspaceOperationOutput applied(const state::AppState& state, std::expected<void, std::string> done) {
  WorkspaceOperationOutput out;
  if (!done) {
    out.error = std::move(done.error());
    return out;
  }
  out.success = true;
  out.active_workspace_id = state.workspaces_payload().active_id;
  return out;
}

}  // namespace

WorkspaceInfo WorkspaceInfo::make(const models::Workspace& workspace, bool compact) {
  WorkspaceInfo info{workspace.id, workspace.name, std::nullopt, std::nullopt};
  if (!compact) {
    info.created_at = workspace.created_at.to_rfc3339_offset();
    info.updated_at = workspace.updated_at.to_rfc3339_offset();
  }
  return info;
}

ListWorkspacesOutput list(const state::AppState& state, const ListWorkspacesInput& input) {
  const McpListView view = view_or_full(input.view);
  auto payload = state.workspaces_payload();
  ListWorkspacesOutput out;
  out.active_workspace_id = std::move(payload.active_id);
  out.workspaces.reserve(payload.workspaces.size());
  for (const auto& w : payload.workspaces)
    out.workspaces.push_back(WorkspaceInfo::make(w, view == McpListView::Compact));
  out.view = echoed_view(view);
  return out;
}

CreateWorkspaceOutput create(state::AppState& state, const CreateWorkspaceInput& input) {
  CreateWorkspaceOutput out;
  auto created = state.create_workspace(input.name);
  if (!created) {
    out.error = std::move(created.error());
    return out;
  }
  out.success = true;
  out.active_workspace_id = created->id;
  out.workspace = WorkspaceInfo::make(*created, false);
  return out;
}

WorkspaceOperationOutput rename(state::AppState& state, const RenameWorkspaceInput& input) {
  return applied(state, state.rename_workspace(input.workspace_id, input.name));
}

WorkspaceOperationOutput delete_workspace(state::AppState& state, const DeleteWorkspaceInput& input) {
  return applied(state, state.delete_workspace(input.workspace_id));
}

WorkspaceOperationOutput activate(state::AppState& state, const ActivateWorkspaceInput& input) {
  std::expected<void, std::string> switched;
  {
    std::lock_guard lock(state.workspace_write_lock());
    switched = state.switch_workspace_locked(lock, input.workspace_id);
  }
  return applied(state, std::move(switched));
}

}  // namespace corvane::mcp::tools::workspaces
