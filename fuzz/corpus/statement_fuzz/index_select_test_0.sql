SELECT c, c FROM m WHERE a = 1 AND b = 2
SELECT c FROM m WHERE a = 1 AND b = 2
SELECT c FROM m WHERE a = 1 AND b = 2 LIMIT 0
SELECT * FROM m WHERE a = 1 AND b = 7
SELECT c FROM m WHERE a = 1
SELECT c FROM m WHERE a = 1 AND b = 2 AND c = 'x'
SELECT c FROM m ORDER BY a LIMIT 2
SELECT * FROM m JOIN pkt ON m.c = pkt.name WHERE m.a = 1 AND m.b = 2
SELECT c FROM m
SELECT name FROM pkt WHERE id > '
SELECT name FROM pkt WHERE id = '
SELECT name FROM pkt WHERE id = 'other'
