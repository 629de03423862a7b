// SPDX-License-Identifier: GPL-3.0-or-later
// A fixture for tools/function-lengths.py, never built: braces opened in both branches of an #ifdef.
int opensInTwoBranches(int x) {
#ifdef _WIN32
    if (x > 0) {
#else
    if (x > 1) {
#endif
        return 1;
    }
    return 0;
}

void after() {
    int y = 0;
    (void)y;
}

namespace n {
struct S {
    int inlineOne() const { return 1; }
    void outOfLine();
};

void S::outOfLine() {
    after();
}
} // namespace n
