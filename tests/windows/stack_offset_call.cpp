/*
 * Calls a function on a copy of its arguments at a chosen misalignment; esp is restored from ebp,
 * however many bytes the callee popped.
 */
#include "windows/stack_offset_call.h"

asm(R"(
    .text
    .p2align 4
    .globl _CallWithStackOffset
_CallWithStackOffset:
    pushl %ebp
    movl  %esp, %ebp
    pushl %esi
    pushl %edi
    movl  %esp, %eax
    subl  16(%ebp), %eax
    subl  $16, %eax
    andl  $-16, %eax
    subl  20(%ebp), %eax
    movl  %eax, %esp
    movl  %esp, %edi
    movl  12(%ebp), %esi
    movl  16(%ebp), %ecx
    cld
    rep movsb
    call  *8(%ebp)
    leal  -8(%ebp), %esp
    popl  %edi
    popl  %esi
    popl  %ebp
    ret
)");
