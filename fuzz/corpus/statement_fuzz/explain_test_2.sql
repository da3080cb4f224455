CREATE INDEX p_id ON p (id)
CREATE INDEX q_pid ON q (pid)
CREATE INDEX r_qy ON r (qy)
INSERT INTO p VALUES (1, 'a'), (2, 'b')
INSERT INTO q VALUES (1, 'k'), (1, 'l'), (3, 'm')
INSERT INTO r VALUES ('k', 1)
SELECT * FROM p JOIN q ON p.id = q.pid
SELECT * FROM p LEFT JOIN q ON p.id = q.pid
SELECT * FROM p RIGHT JOIN q ON p.id = q.pid
SELECT * FROM p JOIN q ON p.id = q.pid AND p.x = q.y
SELECT * FROM p JOIN q ON p.id = q.pid WHERE p.x = 'a'
SELECT * FROM p JOIN q ON p.id = q.pid WHERE q.y = 'k'
