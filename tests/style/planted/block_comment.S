// A planted fault for check-conventions: the comment below uses the other style.
    .text
    /* block comment */
    ret
