# Writes one C++ source that puts a file's bytes into the binary (.incbin),
# followed by a zero byte. The content hash in the text makes a changed file a
# changed source, so compiler caches never serve stale bytes.
# Inputs: IN (file), OUT (source to write), SYM (symbol stem).
file(SHA256 "${IN}" _hash)
file(WRITE "${OUT}" "// Generated from ${IN}; sha256 ${_hash}\n"
"__asm__(\".section .rodata\\n\"\n"
"        \".balign 16\\n\"\n"
"        \".globl ${SYM}_begin\\n\"\n"
"        \".hidden ${SYM}_begin\\n\"\n"
"        \"${SYM}_begin:\\n\"\n"
"        \".incbin \\\"${IN}\\\"\\n\"\n"
"        \".globl ${SYM}_end\\n\"\n"
"        \".hidden ${SYM}_end\\n\"\n"
"        \"${SYM}_end:\\n\"\n"
"        \".byte 0\\n\"\n"
"        \".previous\\n\");\n")
