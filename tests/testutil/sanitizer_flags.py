"""The compiler flags of a build tree's sanitizer: a program that links the
tree's libraries is built with the same one, or their runtime fails."""
import os


def sanitizer_flags(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            kind = next((line.split("=", 1)[1].strip() for line in f if line.startswith("TULK_SANITIZE:")), "")
    except OSError:
        return []
    # -Wno-tsan: the sanitizer cannot model Asio's fences and says so.
    return {"address": ["-fsanitize=address,undefined"], "thread": ["-fsanitize=thread", "-Wno-tsan"]}.get(kind, [])
