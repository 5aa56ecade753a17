// The project's home page address, a setting of the build (TULK_HOMEPAGE),
// shown in help texts and written into generated files.
#pragma once

#ifndef TULK_HOMEPAGE
#define TULK_HOMEPAGE "https://tulk.example.org/"
#endif

// The help texts' home page line.
#define TULK_HOMEPAGE_LINE "Homepage: <" TULK_HOMEPAGE ">"
