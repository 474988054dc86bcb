/* header
 comment */ UPDATE t SET s = s || :Name, n = n + 1 WHERE d >= "2005-03-07" AND f <= -1.5E+3;