// SPDX-License-Identifier: MIT
/* The smallest program: the cost of starting and ending a process. */
int main(void) { return 0; }
