// Everything of the Win32 stand-in in one include.
#pragma once

#include "compat/win32/clock.h"
#include "compat/win32/environment.h"
#include "compat/win32/errors.h"
#include "compat/win32/handles.h"
#include "compat/win32/identity.h"
#include "compat/win32/library.h"
#include "compat/win32/registry.h"
#include "compat/win32/resources.h"
#include "compat/win32/sddl.h"
#include "compat/win32/security.h"
#include "compat/win32/shutdown.h"
#include "compat/win32/state_root.h"
#include "compat/win32/sync.h"
#include "compat/win32/text.h"
#include "compat/win32/time.h"
#include "compat/win32/version.h"
