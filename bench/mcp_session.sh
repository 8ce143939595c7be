# One MCP session through the bridge, for the benchmark scripts that source this file: mcp_open
# starts the bridge on descriptors 3 (to it) and 4 (from it) and sets mcp_pid; mcp_call asks a tool.
# The sourcing script sets $bridge (the corvane-mcp program) and $out (a folder of its own), and
# closes the descriptors and ends $mcp_pid when it stops.

mcp_id=0
# mcp_open HOME CLIENT-NAME: the socket is found under HOME.
mcp_open() {
  local socket=
  for _ in $(seq 100); do
    socket=$(find "$1" -name default.sock -type s 2>/dev/null | head -1)
    [ -z "$socket" ] || break
    sleep 0.1
  done
  [ -n "$socket" ] || { echo "no MCP socket under $1" >&2; exit 1; }
  rm -f "$out/to-mcp" "$out/from-mcp"
  mkfifo "$out/to-mcp" "$out/from-mcp"
  "$bridge" --socket "$socket" <"$out/to-mcp" >"$out/from-mcp" 2>>"$out/mcp.log" &
  mcp_pid=$!
  exec 3>"$out/to-mcp" 4<"$out/from-mcp"
  jq -cn --arg name "$2" '{jsonrpc: "2.0", id: 0, method: "initialize", params: {protocolVersion: "2025-06-18",
    capabilities: {}, clientInfo: {name: $name, version: "1"}}}' >&3
  local line
  read -r -t 30 line <&4
  echo '{"jsonrpc":"2.0","method":"notifications/initialized"}' >&3
}

# mcp_call TOOL ARGS-JSON: prints the tool's structured answer.
mcp_call() {
  mcp_id=$((mcp_id + 1))
  jq -cn --arg name "$1" --argjson args "$2" --argjson id "$mcp_id" \
    '{jsonrpc: "2.0", id: $id, method: "tools/call",
      params: {name: $name, arguments: ($args + {responseShape: "structured"})}}' >&3
  local line answer
  while read -r -t 1800 line <&4; do
    answer=$(jq -c --argjson id "$mcp_id" \
      'select(.id == $id) | .result.structuredContent // (.result.content[0].text | fromjson? // .) // .error' <<<"$line")
    if [ -n "$answer" ]; then
      echo "$answer"
      return
    fi
  done
  echo '{"error": "no answer"}'
}
