# shellcheck shell=bash
# Coroutine frames on the forwarding path must fit the blocks each loop
# thread recycles (Asio keeps a freed frame of at most 255 chunks of 4
# bytes): one that grows past that takes an allocation per request and
# evicts another cached frame, a cost no test sees. Frames differ between
# build types, so this reads the Release binary being measured.

# Coroutine ramps (demangled name prefixes) checked, one a line.
frame_checked_ramps=(
  "tolvu::proxy::Forwarder::ForwardHttp(tolvu::http::AsyncResponseWriter&"
  "tolvu::proxy::ProxyEntry::ServeRest(tolvu::http::AsyncResponseWriter&"
  "tolvu::http::(anonymous namespace)::H1Exchange(std::shared_ptr<tolvu::http::LoopPool>"
)

# The allocation size the ramp named by $2 asks for in binary $1, the frame
# rounded as the recycler rounds it (chunks of 4, one byte more, to 16);
# empty when it cannot be read (a stripped binary, another compiler).
frame_alloc_size() {
  local bin=$1 name=$2 addr
  addr=$(nm -C "$bin" 2>/dev/null | grep -F " $name" | grep -E '^[0-9a-f]+ [Tt] ' | grep -vF '[clone' | head -1 |
    awk '{print $1}')
  [ -n "$addr" ] || return 0
  # shellcheck disable=SC2016  # the '$' is objdump's, not the shell's
  objdump -d --no-show-raw-insn --start-address="0x$addr" --stop-address="$(printf '0x%x' $((0x$addr + 0x800)))" \
    "$bin" 2>/dev/null | grep -B3 -m1 "call.*<aligned_alloc@plt>" | grep -oE '\$0x[0-9a-f]+,%[er]si' |
    tail -1 | sed -E 's/^\$(0x[0-9a-f]+),.*/\1/' | xargs -r printf '%d\n'
}

# Fails when a checked frame no longer fits (FRAME_CHECK=0 only reports);
# a frame it cannot read is reported and passes.
check_frames() {
  local bin=$1 name size bad=0
  for name in "${frame_checked_ramps[@]}"; do
    size=$(frame_alloc_size "$bin" "$name")
    if [ -z "$size" ]; then
      echo "frame check: no frame size found for ${name%(*} in $bin" >&2
    elif [ "$size" -gt 1024 ]; then
      echo "frame check: ${name%(*} allocates $size bytes, past the 1024 the loop recycles:" \
        "each request now allocates its frame" >&2
      bad=1
    fi
  done
  [ "$bad" = 0 ] || [ "${FRAME_CHECK:-1}" = 0 ]
}
