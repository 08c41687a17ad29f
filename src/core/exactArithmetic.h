// Multiply-adds stay unfused: a fused a * b + c rounds once instead of
// twice, so results would depend on the compiler and the processor (arm64
// compilers fuse by default, x86 ones with FMA enabled). Every source file
// of the package includes this first, before any other header, so that
// every function of the file, inline and template code of the headers
// included, is compiled under it.
//
// GCC ignores the standard pragma in C++, and fuses across statements when
// allowed to: its optimize pragma sets the contraction mode of all the
// functions that follow, and as all of them get it, inlining between them is
// unaffected. Clang honours its own pragma (unless the build asks for
// -ffp-contract=fast, which disregards pragmas). MSVC has its own.
#ifndef KORVANTHEL_EXACT_ARITHMETIC_H
#define KORVANTHEL_EXACT_ARITHMETIC_H

// -ffast-math (or -ffinite-math-only alone, as some ~/.R/Makevars add)
// lets the compiler assume that no value is NaN or infinite: the tests
// x != x and the ordered comparisons of the tie rule may then be folded
// away, and NaN would no longer travel or sort as it must. Refuse such a
// build rather than compute other results silently.
#if defined(__FAST_MATH__) || defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "Korvanthel cannot be compiled with -ffast-math or -ffinite-math-only: its NaN and tie rules need IEEE arithmetic (remove these flags, e.g. from ~/.R/Makevars)"
#endif

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#else
#pragma STDC FP_CONTRACT OFF
#endif

#endif
