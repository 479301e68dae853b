#pragma once
// The small shared system helpers, in one include.

#include "foundation/backup_dir.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/confirm_prompt.hpp"
#include "foundation/env_files.hpp"
#include "foundation/format_duration.hpp"
#include "foundation/ids.hpp"
#include "foundation/parse_size.hpp"
#include "foundation/port_owner.hpp"
#include "foundation/reuse_port.hpp"
#include "foundation/signal_process.hpp"
#include "foundation/systemd_notify.hpp"
