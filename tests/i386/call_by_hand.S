/* void call_by_hand(void *entry, uint32_t first, void *second, HAND_CALL *call)
 * Calls entry(first, second) with both arguments pushed by hand, right to
 * left, and removes them itself; see call_by_hand.h. Offsets into HAND_CALL
 * are checked against the header by the test. */
#define SKEW 0
#define EBX_IN 4
#define ESI_IN 8
#define EDI_IN 12
#define ESP_BEFORE 16
#define ESP_AFTER 20
#define EBP_AFTER 24
#define EBX_AFTER 28
#define ESI_AFTER 32
#define EDI_AFTER 36
#define OWN_ESP 40

    .text
    .globl call_by_hand
    .type call_by_hand, @function
call_by_hand:
    pushl %ebp                  /* ours to keep for our own caller */
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 32(%esp), %ecx         /* call: 16 saved + return address + 3 arguments */
    movl %esp, OWN_ESP(%ecx)
    movl 20(%esp), %eax         /* entry */
    movl 24(%esp), %edx         /* first */
    movl 28(%esp), %esi         /* second */

    andl $-16, %esp
    subl $8, %esp               /* the two pushes then leave esp 16-byte aligned */
    subl SKEW(%ecx), %esp       /* ... or skew bytes below that */
    movl %ecx, (%esp)           /* above the arguments: found again through ebp */
    movl %esp, ESP_BEFORE(%ecx)
    movl %esp, %ebp

    pushl %esi                  /* second argument first: it lies above */
    pushl %edx                  /* first argument at the lower address */
    movl EBX_IN(%ecx), %ebx
    movl ESI_IN(%ecx), %esi
    movl EDI_IN(%ecx), %edi
    call *%eax
    addl $8, %esp               /* the caller removes the arguments */

    movl %esp, %eax             /* eax, ecx, edx are the callee's to change */
    movl (%ebp), %ecx
    movl %eax, ESP_AFTER(%ecx)
    movl %ebp, EBP_AFTER(%ecx)
    movl %ebx, EBX_AFTER(%ecx)
    movl %esi, ESI_AFTER(%ecx)
    movl %edi, EDI_AFTER(%ecx)

    movl OWN_ESP(%ecx), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size call_by_hand, . - call_by_hand

    .section .note.GNU-stack, "", @progbits
