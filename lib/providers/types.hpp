#pragma once

// Every record and ProviderError in one include. Code that handles a few records only can
// include their own headers instead.

#include "providers/audio.hpp"
#include "providers/embeddings.hpp"
#include "providers/errors.hpp"
#include "providers/messages.hpp"
#include "providers/responses.hpp"
#include "providers/tools.hpp"
