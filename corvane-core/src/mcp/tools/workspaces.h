#pragma once
// The workspace tools: list, create, rename, delete and activate. Each body calls one workspace
// operation of the application state, which checks, saves and announces; the tool adds the records an
// agent sees. A refused operation is an answer with success false and the operation's message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tools/view.h"
#include "models/json_form.h"
#include "models/workspace.h"

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools::workspaces {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;

struct WorkspaceInfo {
  std::string id;
  std::string name;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  static WorkspaceInfo make(const models::Workspace& workspace, bool compact);

  static constexpr std::string_view kName = "WorkspaceInfo";
  static constexpr std::string_view kDoc[] = {"A Workspace exposed through MCP.", "",
                                              "The compact view keeps `id` and `name`."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"createdAt", Write::WhenPresent, Read::Optional}, self.created_at);
    visit(Field{"updatedAt", Write::WhenPresent, Read::Optional}, self.updated_at);
  }
  friend bool operator==(const WorkspaceInfo&, const WorkspaceInfo&) = default;
};

struct ListWorkspacesInput {
  std::optional<McpListView> view = McpListView::Full;

  static constexpr std::string_view kName = "ListWorkspacesInput";
  static constexpr std::string_view kDoc[] = {"Input for listing Workspaces."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"view", Write::Always, Read::Default, kListViewInputDoc}, self.view);
  }
  friend bool operator==(const ListWorkspacesInput&, const ListWorkspacesInput&) = default;
};

struct ListWorkspacesOutput {
  bool success = true;
  std::string active_workspace_id;
  std::vector<WorkspaceInfo> workspaces;
  std::optional<McpListView> view;

  static constexpr std::string_view kName = "ListWorkspacesOutput";
  static constexpr std::string_view kDoc[] = {"Output from listing Workspaces."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"activeWorkspaceId"}, self.active_workspace_id);
    visit(Field{"workspaces"}, self.workspaces);
    visit(Field{"view", Write::WhenPresent, Read::Optional, kListViewOutputDoc}, self.view);
  }
  friend bool operator==(const ListWorkspacesOutput&, const ListWorkspacesOutput&) = default;
};

struct CreateWorkspaceInput {
  std::string name;

  static constexpr std::string_view kName = "CreateWorkspaceInput";
  static constexpr std::string_view kDoc[] = {"Input for creating a Workspace."};
  static constexpr std::string_view kNameDoc[] = {"Human-readable Workspace name."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"name", Write::Always, Read::Required, kNameDoc}, self.name);
  }
  friend bool operator==(const CreateWorkspaceInput&, const CreateWorkspaceInput&) = default;
};

struct CreateWorkspaceOutput {
  bool success = false;
  std::optional<WorkspaceInfo> workspace;
  std::optional<std::string> active_workspace_id;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "CreateWorkspaceOutput";
  static constexpr std::string_view kDoc[] = {"Output from creating a Workspace."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"workspace", Write::WhenPresent, Read::Optional}, self.workspace);
    visit(Field{"activeWorkspaceId", Write::WhenPresent, Read::Optional}, self.active_workspace_id);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const CreateWorkspaceOutput&, const CreateWorkspaceOutput&) = default;
};

struct RenameWorkspaceInput {
  std::string workspace_id;
  std::string name;

  static constexpr std::string_view kName = "RenameWorkspaceInput";
  static constexpr std::string_view kDoc[] = {"Input for renaming a Workspace."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId"}, self.workspace_id);
    visit(Field{"name"}, self.name);
  }
  friend bool operator==(const RenameWorkspaceInput&, const RenameWorkspaceInput&) = default;
};

// Delete and activate name only the workspace.
struct WorkspaceTargetFields {
  std::string workspace_id;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId"}, self.workspace_id);
  }
  friend bool operator==(const WorkspaceTargetFields&, const WorkspaceTargetFields&) = default;
};

struct DeleteWorkspaceInput : WorkspaceTargetFields {
  static constexpr std::string_view kName = "DeleteWorkspaceInput";
  static constexpr std::string_view kDoc[] = {"Input for deleting a Workspace."};
};

struct ActivateWorkspaceInput : WorkspaceTargetFields {
  static constexpr std::string_view kName = "ActivateWorkspaceInput";
  static constexpr std::string_view kDoc[] = {"Input for activating a Workspace."};
};

struct WorkspaceOperationOutput {
  bool success = false;
  std::optional<std::string> active_workspace_id;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "WorkspaceOperationOutput";
  static constexpr std::string_view kDoc[] = {"Output from renaming, deleting, or activating a Workspace."};
  static constexpr std::string_view kActiveDoc[] = {
      "The Workspace that is active once the operation has been applied, present",
      "only on success. This is the state of the app, not a result of the",
      "operation: renaming never changes the active Workspace, so this is",
      "usually a Workspace other than the renamed one. Deleting the active",
      "Workspace falls back to another one, and activating sets it directly."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"activeWorkspaceId", Write::WhenPresent, Read::Optional, kActiveDoc},
          self.active_workspace_id);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const WorkspaceOperationOutput&, const WorkspaceOperationOutput&) = default;
};

inline constexpr std::string_view kListDescription =
    "List all Corvane Workspaces and the active Workspace ID";
inline constexpr std::string_view kCreateDescription = "Create a Workspace and make it active.";
inline constexpr std::string_view kRenameDescription = "Rename an existing Corvane Workspace";
inline constexpr std::string_view kDeleteDescription =
    "Delete a Workspace and its rules. The last Workspace cannot be deleted.";
inline constexpr std::string_view kActivateDescription =
    "Activate a Workspace, atomically replacing the proxy's live rules with that Workspace's active "
    "Scenario";

ListWorkspacesOutput list(const state::AppState& state, const ListWorkspacesInput& input);
CreateWorkspaceOutput create(state::AppState& state, const CreateWorkspaceInput& input);
WorkspaceOperationOutput rename(state::AppState& state, const RenameWorkspaceInput& input);
WorkspaceOperationOutput delete_workspace(state::AppState& state, const DeleteWorkspaceInput& input);
// Takes the workspace mutation lock itself around the switch.
WorkspaceOperationOutput activate(state::AppState& state, const ActivateWorkspaceInput& input);

}  // namespace corvane::mcp::tools::workspaces
