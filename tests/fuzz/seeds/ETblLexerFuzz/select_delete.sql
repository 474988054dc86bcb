SELECT a, b FROM t WHERE a = :p AND b <> 'it''s' -- note
ORDER BY a;
DELETE FROM [My Table] WHERE x IN (1, 2.5e-3, .5)
