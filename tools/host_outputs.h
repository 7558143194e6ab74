// zolvik-host's three outputs: one JSON object per event, plain lines for
// pipes and files, and the live view redrawn on a terminal.
#pragma once

#include <memory>

#include "host_model.h"

std::unique_ptr<HostOutput> MakeJsonOutput();
std::unique_ptr<HostOutput> MakePlainOutput();
std::unique_ptr<HostOutput> MakeLiveOutput();
